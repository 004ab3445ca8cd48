// What forksort prints, for the tests that check it.
#pragma once

#include <string>
#include <vector>

// The child's part of the output, for arguments whose sorted order is `sorted`.
inline std::string
forksort_child_output(const std::vector<std::string> &sorted)
{
    std::string out = "Debug (Child): argv after sorting:\n";
    for (size_t i = 0; i < sorted.size(); i++)
        out += "Debug (Child): argv[" + std::to_string(i + 1) + "] = " + sorted[i] + "\n";
    out += "\nSorted strings (Child):\n";
    for (const std::string &s : sorted)
        out += s + "\n";
    return out;
}

// The parent's part, for the arguments `given`.
inline std::string
forksort_parent_output(const std::vector<std::string> &given)
{
    std::string out = "\nUnsorted strings (Parent):\n";
    for (const std::string &s : given)
        out += s + "\n";
    return out;
}

// The whole output of a run that went well.
inline std::string
forksort_output(const std::vector<std::string> &given, const std::vector<std::string> &sorted)
{
    return forksort_child_output(sorted) + forksort_parent_output(given);
}
