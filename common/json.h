// JSON parsing as the launcher does it everywhere: a NUL-terminated UTF-8 text with the JSON
// library's default options.
#pragma once

#include <rapidjson/document.h>

// Parses `text` into `document`. The library's default parser recurses once per nesting level,
// so a hostile text of deep nesting would exhaust a worker thread's stack; such texts take the
// library's iterative parser, which accepts and rejects the same texts.
void parseJson(rapidjson::Document& document, const char* text);

// The same for a text that may be changed on the way: strings are decoded where they lie, and the
// document's strings point into `text`, which must outlive it.
void parseJsonInPlace(rapidjson::Document& document, char* text);

// Why and where `text` is not JSON, as parseJson reports it; no error for a valid text. For a
// reader of its own that found the text malformed and must name the fault as the launcher always
// has (the iterative parser sometimes names another).
rapidjson::ParseResult jsonError(const char* text);
