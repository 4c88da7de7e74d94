// Wildcard matching of names against patterns: "?" takes one character,
// "*" any run, and text between apostrophes or double quotes is literal.
// Case-sensitive; callers upper-case both sides first.
#pragma once

// 1: the name matches; 0: it does not; -1: the pattern is malformed (an
// unclosed quote, or more than 80 characters after parsing).  Callers take
// only 1 as a match: a mistyped pattern selects nothing, rather than every
// member of a delete or every file of an add.
int wcmatch(const char* pattern, const char* string);

// Whether the member `name` is selected by the patterns argv[3 ..
// argc - 1] (every member when there are none); the pattern and the name
// are upper-cased first (the name in place), as members match ignoring
// case.
bool a_path_search(int argc, char** argv, char* name);
