// Prints, for each argument, the whole number it reads as, or "error"; one line per argument.
#include "settings/whole_number.h"

#include <cstdio>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const auto number = parseWholeNumber(argv[i]);
        if (number.ok())
            std::printf("%lld\n", static_cast<long long>(number.value()));
        else
            std::printf("error\n");
    }
    return 0;
}
