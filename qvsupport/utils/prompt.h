// Yes/no questions. The answer is one blank-delimited word; "y" or "yes" in
// any case is yes, anything else (no word included) is the default, no.
#pragma once

#include <iostream>
#include <string>

namespace utils {

// The support-staff warning banner at WARN, then
// "Do you still wish to continue ? Yy|Nn (default=N): ".
bool DisplaySupportWarningPrompt(std::istream& in = std::cin);

// `message` at WARN, then "Yy|Nn (default=N): ".
bool DisplaySupportGenericPrompt(const std::string& message, std::istream& in = std::cin);

// Reads one word from `in`; true for y/yes in any case.
bool ReadYes(std::istream& in);

}  // namespace utils
