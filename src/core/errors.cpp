// Stable type names of exceptions.
#include "core/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tessel::core {

// Takes the name an Error subclass reports for itself, else demangles the dynamic type's name, and
// returns the mangled text when demangling fails. The demangler allocates with malloc, hence the
// free deleter.
std::string error_type_name(const std::exception& e) {
  if (const auto* ours = dynamic_cast<const Error*>(&e)) return std::string(ours->type_name());
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace tessel::core
