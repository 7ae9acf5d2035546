/*
 * Checks how an engine's answers become a Capabilities record, and what that record then reports.
 * The first tests build records by hand and read their key, absent tools and banner. The Resolve
 * tests script a FakeClient through engine_with, run resolve on it and compare the whole record.
 * They fix the order of decisions: the key lookup comes first, a usable capabilities list in its
 * answer settles the matter, and otherwise a page-list call is the probe. A failed lookup gives
 * the default record without probing.
 */
#include "capabilities/capabilities.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/json.hpp"
#include "support/fake_client.hpp"

namespace tessel::capabilities {
namespace {

using engine::Response;
using engine::StatusError;
using testing::FakeClient;

// With neither role nor scopes the key is an empty object, not one with empty members. The default
// record serves pages, so it hides no tools.
TEST(CapabilitiesRecord, FailOpenRecord) {
  const Capabilities caps;
  EXPECT_EQ(caps.key(), Json::object());
  EXPECT_TRUE(caps.absent().empty());
  EXPECT_EQ(caps.banner(), "pages served \u00b7 via fail-open");
}

// The number 22 is written out so that a tool added to or taken from the set has to be confirmed
// here, and again in the capabilities-list test below. The last check shows that the banner prints
// the source as it is, even when empty.
TEST(CapabilitiesRecord, NoPagesHidesThePageAndDocTools) {
  const Capabilities caps{.pages = false, .source = "probe"};
  EXPECT_EQ(caps.absent(), NEEDS_PAGES());
  EXPECT_EQ(NEEDS_PAGES().size(), 22u);
  for (const std::string& name : NEEDS_PAGES()) EXPECT_TRUE(name.starts_with("tessel_")) << name;
  EXPECT_EQ(caps.banner(), "NO pages on this engine (page/doc tools hidden) \u00b7 via probe");
  EXPECT_EQ(Capabilities{.source = ""}.banner(), "pages served \u00b7 via ");
}

// As soon as either role or scopes is set, both members appear, the other one as "" or []. The
// third case turns pages off and still expects role and scopes alone, so two records that differ
// only in pages share a key.
TEST(CapabilitiesRecord, KeyIdentity) {
  struct Case {
    std::string_view name;
    Capabilities caps;
    Json key;
  };
  const std::vector<Case> cases = {
      {"empty role, one scope", {.scopes = {"read"}}, {{"role", ""}, {"scopes", {"read"}}}},
      {"role, no scopes", {.role = "admin"}, {{"role", "admin"}, {"scopes", Json::array()}}},
      {"pages do not matter",
       {.pages = false, .role = "r", .scopes = {"a", "b"}},
       {{"role", "r"}, {"scopes", {"a", "b"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::json_text(c.caps.key()), core::json_text(c.key));
  }
}

// Changing the returned object must not reach the record, which would happen if key() gave access
// to a stored value.
TEST(CapabilitiesRecord, KeyIsANewValueAtEveryRead) {
  const Capabilities caps{.role = "admin"};
  Json key = caps.key();
  key["role"] = "changed";
  EXPECT_EQ(caps.key()["role"], "admin");
}

TEST(CapabilitiesRecord, Equality) {
  EXPECT_EQ((Capabilities{.role = "r", .scopes = {"a", "b"}}),
            (Capabilities{.role = "r", .scopes = {"a", "b"}}));
  // Scopes are compared as a sequence, so the same two in another order make a different record.
  EXPECT_NE((Capabilities{.scopes = {"a", "b"}}), (Capabilities{.scopes = {"b", "a"}}));
}

StatusError status_error(int status, std::vector<std::pair<std::string, std::string>> headers,
                         std::string body) {
  return StatusError("HTTP " + std::to_string(status),
                     Response{.status = status, .headers = std::move(headers), .body = body});
}

using Raise = std::function<void()>;

// A scripted engine whose key lookup runs `who` and whose page list raises
// `pages` (or answers with no pages when it is empty).
std::unique_ptr<FakeClient> engine_with(std::function<Json()> who, Raise pages = {}) {
  // The returned fake owns copies of both functions, so it can outlive the arguments. An empty
  // `pages` function is tested before the call, because calling an empty std::function throws.
  auto fake = std::make_unique<FakeClient>();
  fake->script().whoami = std::move(who);
  fake->script().list_pages = [pages](const engine::ListPagesOptions&) -> Json {
    if (pages) pages();
    return Json{{"pages", Json::array()}};
  };
  return fake;
}

// Keeps its own copy of the reply and returns a fresh one each time, so a fake can be asked
// repeatedly.
std::function<Json()> answer(Json who) {
  return [who] { return who; };
}

TEST(Resolve, FailedKeyLookupFailsOpen) {
  struct Case {
    std::string_view name;
    Raise raise;
  };
  const std::vector<Case> cases = {
      {"timeout", [] { throw engine::ReadTimeout("read"); }},
      {"refused", [] { throw engine::TransportError("refused"); }},
      {"rejected key", [] { throw status_error(401, {}, R"({"detail": "bad key"})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raise always throws in these cases; the return is there to complete a function that
    // yields Json.
    auto fake = engine_with([&c]() -> Json {
      c.raise();
      return nullptr;
    });
    EXPECT_EQ(resolve(*fake), Capabilities{});
    // One call means that no probe follows a failed lookup. The assertion stops the test here
    // because the next line reads element 0.
    ASSERT_EQ(fake->calls().size(), 1u);
    EXPECT_EQ(fake->calls()[0].method, "whoami");

    // The failure itself comes back as the cause, for the caller to say why.
    const Resolution r = resolve_with_cause(*fake);
    EXPECT_EQ(r.caps, Capabilities{});
    ASSERT_TRUE(r.fail_open_cause);
    try {
      std::rethrow_exception(r.fail_open_cause);
    } catch (const std::exception& e) {
      // Raises the same failure a second time to have something to compare with. Both are caught
      // by reference to the base class, so typeid gives the real type, and the check works for
      // every case without naming its exception.
      try {
        c.raise();
      } catch (const std::exception& raised) {
        EXPECT_EQ(typeid(e), typeid(raised));
        EXPECT_STREQ(e.what(), raised.what());
      }
    }
  }
  // An answered key lookup has no cause, also when the page probe cannot decide.
  auto answering = engine_with(answer(Json::object()), [] { throw engine::ReadTimeout("read"); });
  const Resolution r = resolve_with_cause(*answering);
  EXPECT_EQ(r.caps, Capabilities{.source = "undecided"});
  EXPECT_FALSE(r.fail_open_cause);
}

// Shows different cleaning for each field. The role is trimmed. Scopes lose the empty text and the
// number but keep order, duplicates and the blank "  ". Features lose the empty text and the null,
// keep duplicates and are sorted by character code, which puts "Beta" before "alpha".
TEST(Resolve, ReadsRoleScopesAndFeatures) {
  auto fake = engine_with(answer({{"role", "  Editor \t"},
                                  {"scopes", {"write", "read", "write", "", 7, "  "}},
                                  {"features", {"zeta", "alpha", "", nullptr, "alpha", "Beta"}}}));
  EXPECT_EQ(resolve(*fake), (Capabilities{.pages = true,
                                          .features = {"Beta", "alpha", "alpha", "zeta"},
                                          .source = "probe",
                                          .role = "Editor",
                                          .scopes = {"write", "read", "write", "  "}}));
}

// A null reply, an empty object and a role of blanks all leave the role empty, and the source
// "probe" shows that the page list was then asked.
TEST(Resolve, EmptyAnswersLeaveTheProbeToDecide) {
  for (const Json& who : {Json(nullptr), Json::object(), Json{{"role", "   "}}}) {
    SCOPED_TRACE(core::json_text(who));
    auto fake = engine_with(answer(who));
    EXPECT_EQ(resolve(*fake), Capabilities{.source = "probe"});
  }
}

// A list with at least one element decides alone. Pages count as served if one element is the text
// "pages", ignoring case and surrounding blanks. Otherwise they count as not served, even when the
// list holds no usable text, as in [""] or [1, 2].
TEST(Resolve, CapabilitiesListDecidesWithoutAProbe) {
  struct Case {
    std::string_view name;
    Json capabilities;
    bool pages;
  };
  const std::vector<Case> cases = {
      {"pages in capitals with blanks", {"  PAGES "}, true},
      {"among others", {"search", "pages"}, true},
      {"other names only", {"search", "graph"}, false},
      {"only an empty text", {""}, false},
      {"only numbers", {1, 2}, false},
      // Spelled out: a braced single element may be taken for a copy of it.
      {"pages inside a list is no text", Json::array({Json::array({"pages"})}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = engine_with(answer({{"capabilities", c.capabilities}}));
    const Capabilities caps = resolve(*fake);
    EXPECT_EQ(caps, (Capabilities{.pages = c.pages, .source = "capabilities"}));
    EXPECT_EQ(caps.absent().size(), c.pages ? 0u : 22u);
    // The single call is the key lookup, so the page list was not asked.
    EXPECT_EQ(fake->calls().size(), 1u);
  }
}

// An empty list, an object, a bare text and null do not count as a decision. Compare [] here,
// which leads to the probe, with [""] above, which decides against pages. The probe asks for one
// page only, as its answer matters and not its content.
TEST(Resolve, OtherCapabilitiesValuesLeaveTheProbeToDecide) {
  for (const Json& value : {Json::array(), Json{{"pages", true}}, Json("pages"), Json(nullptr)}) {
    SCOPED_TRACE(core::json_text(value));
    auto fake = engine_with(answer({{"capabilities", value}}));
    EXPECT_EQ(resolve(*fake).source, "probe");
    ASSERT_EQ(fake->calls().size(), 2u);
    EXPECT_EQ(fake->calls()[1].method, "list_pages");
    EXPECT_EQ(fake->calls()[1].args, (Json{{"limit", 1}}));
  }
}

// Only a 404 can turn pages off. Statuses 500, 401 and 403 leave them on with the source "probe".
// A 404 saying that the canvas was not found tells nothing about pages, so they stay on and the
// source is undecided, as after a timeout or a refused connection. For example, the detail "Not
// Found" gives no pages, while "canvas not found" gives pages, undecided.
TEST(Resolve, ProbeOutcomes) {
  struct Case {
    std::string_view name;
    Raise raise;  // empty: the page list answers
    bool pages;
    std::string_view source;
  };
  const std::vector<Case> cases = {
      {"answers", {}, true, "probe"},
      {"500", [] { throw status_error(500, {}, ""); }, true, "probe"},
      {"401", [] { throw status_error(401, {}, ""); }, true, "probe"},
      {"403", [] { throw status_error(403, {}, ""); }, true, "probe"},
      {"404 with the header",
       [] {
         // The header is enough by itself: the body is not JSON and still the result is undecided.
         throw status_error(404, {{"x-tessel-error", "canvas_not_found"}}, "not json");
       },
       true, detail::UNDECIDED},
      {"404 with the body",
       [] { throw status_error(404, {}, R"({"detail": "canvas not found"})"); }, true,
       detail::UNDECIDED},
      {"404 plain", [] { throw status_error(404, {}, R"({"detail": "Not Found"})"); }, false,
       "probe"},
      {"404 detail is a list",
       [] { throw status_error(404, {}, R"({"detail": ["canvas not found"]})"); }, false, "probe"},
      {"404 body not json", [] { throw status_error(404, {}, "canvas not found"); }, false,
       "probe"},
      {"404 body is a list", [] { throw status_error(404, {}, "[]"); }, false, "probe"},
      {"404 header differs in case",
       [] {
         // With other capitals in the header's name and value, this counts as a plain 404 and
         // pages are off.
         throw status_error(404, {{"X-Tessel-Error", "Canvas_Not_Found"}}, "");
       },
       false, "probe"},
      {"404 detail differs in case",
       [] { throw status_error(404, {}, R"({"detail": "Canvas not found"})"); }, false, "probe"},
      {"timeout", [] { throw engine::ReadTimeout("slow"); }, true, detail::UNDECIDED},
      {"refused", [] { throw engine::TransportError("refused"); }, true, detail::UNDECIDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply has a role but no capabilities, so the probe has to run. Expecting the role "r" in
    // every case shows that what the lookup gave survives whatever the probe does.
    auto fake = engine_with(answer({{"role", "r"}}), c.raise);
    EXPECT_EQ(resolve(*fake),
              (Capabilities{.pages = c.pages, .source = std::string(c.source), .role = "r"}));
  }
}

}  // namespace
}  // namespace tessel::capabilities
