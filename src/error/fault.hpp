// Internal faults: a violated internal check. They are the only exception the
// core lets unwind; the Python layer turns them into its internal-fault class.
#pragma once

#include <stdexcept>
#include <string>

namespace keldra {

class InternalFault : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] void raise_internal_fault(const std::string& what);

inline void require(bool condition, const char* what) {
    if (!condition) raise_internal_fault(what);
}

}  // namespace keldra
