// Text services of the POSIX stand-in layer.
#include "platform/windows/win_services.h"

#include <cstdio>

int wsprintfA(char* target, const char* format, ...) {
    // Windows stops at 1,024 characters; so does this stand-in.
    va_list arguments;
    va_start(arguments, format);
    int written = std::vsnprintf(target, 1025, format, arguments);
    va_end(arguments);
    if (written < 0) {
        target[0] = '\0';
        return 0;
    }
    return written > 1024 ? 1024 : written;
}
