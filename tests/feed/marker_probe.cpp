// Prints the bundle type that the packaging marker of this executable names,
// so that a test can rewrite the marker in a copy and see the change.
#include <iostream>

#include "config/marker.h"

int main()
{
    std::cout << config::bundle_type(config::packaging_kind()) << '\n';
}
