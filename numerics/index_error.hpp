#pragma once
// An index argument outside the range it indexes.
#include <stdexcept>
#include <string>

namespace analysis {

// A std::runtime_error, the class such an index raised before, told apart so that Python can raise it as an
// IndexError as well.
class IndexOutOfRange : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace analysis
