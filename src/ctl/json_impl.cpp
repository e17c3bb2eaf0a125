// Boost.JSON's implementation, compiled once into quilletctl (the library is used header-only,
// so the package needs no Boost shared library).
#include <boost/json/src.hpp>
