// Prints the bundle type that the packaging marker of this executable names,
// so that a test can rewrite the marker in a copy and see the change.
#include <iostream>

#include "update/marker.h"

int main()
{
    std::cout << update::bundle_type(update::packaging_kind()) << '\n';
}
