/*
 * Keeps one process-wide list of secret values and cuts them out of texts. Registration and
 * redaction share the list under its mutex, while the atomic flag lets redaction skip the lock
 * until a first value is in.
 */
#include "core/secrets.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/mutex.hpp"
#include "core/text.hpp"

namespace tessel::core {
namespace {

struct Registry {
  Mutex mu;
  std::vector<std::string> values TESSEL_GUARDED_BY(mu);  // longest first
  std::atomic<bool> any{false};
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void add_secret(std::string value) {
  if (value.empty()) return;
  Registry& r = registry();
  MutexLock lock(r.mu);
  if (std::find(r.values.begin(), r.values.end(), value) != r.values.end()) return;
  r.values.push_back(std::move(value));
  // Longest first, since with "abc" and "abcdef" registered, replacing "abc" first would leave
  // "def" readable.
  std::stable_sort(r.values.begin(), r.values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  r.any = true;
}

std::string redact_secrets(std::string_view text) {
  Registry& r = registry();
  if (!r.any) return std::string(text);
  MutexLock lock(r.mu);
  std::string out(text);
  for (const std::string& secret : r.values) out = replace_all(out, secret, REDACTED);
  return out;
}

}  // namespace tessel::core
