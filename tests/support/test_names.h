// Names of parameterised test cases taken from their descriptions: every
// character that a test name cannot hold becomes '_'.
#pragma once
#include <cctype>
#include <string>

inline std::string test_name(const char *what)
{
    std::string name;
    for (const char *p = what; *p; p++)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}
