// Error types shared by every module. Each carries a stable type name, which is
// what the tools/call warning logs (never the message).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessel {

// Base of every error the system raises on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // Stable name of the error kind, e.g. "LookupError".
  virtual std::string_view type_name() const noexcept { return "Error"; }
};

#define TESSEL_ERROR_KIND(Name, Base)                                      \
  class Name : public Base {                                               \
   public:                                                                 \
    using Base::Base;                                                      \
    std::string_view type_name() const noexcept override { return #Name; } \
  }

// A missing key or an unknown name (a profile, a prompt, a tool).
TESSEL_ERROR_KIND(LookupError, Error);
// A value of the right type but an unusable content (bad JSON, bad number text).
TESSEL_ERROR_KIND(ValueError, Error);
// A value of the wrong type.
TESSEL_ERROR_KIND(TypeError, Error);
// An internal inconsistency (a broken static table).
TESSEL_ERROR_KIND(RuntimeError, Error);
// A refusal of the repository export (bad path, bad section markers).
TESSEL_ERROR_KIND(InvalidArgument, Error);
// A bad call by the agent; the message is a complete sentence addressed to it.
TESSEL_ERROR_KIND(ToolInputError, Error);

namespace core {

// The stable type name of any exception: Error::type_name() for ours, the
// demangled C++ type name (e.g. "std::bad_alloc") for anything else.
std::string error_type_name(const std::exception& e);

}  // namespace core
}  // namespace tessel
