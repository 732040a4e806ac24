// The one translation unit that holds Beast's compiled code.
#include <boost/beast/src.hpp>
