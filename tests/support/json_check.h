// The one JSON check of the tests (strict_json.py beside this file): a document is strict
// UTF-8 and one JSON value, read from its raw bytes as strict parsers read it.
#pragma once

#include <string>
#include <vector>

// Empty when every document passes, else why the first one that fails does not. One
// interpreter for the lot keeps the tests quick.
std::string json_errors(const std::vector<std::string> &documents);
