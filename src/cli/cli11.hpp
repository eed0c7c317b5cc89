#pragma once
/// CLI11, for the files that build, parse and print the command trees.
///
/// CLI11 includes <iostream> for paths this program never takes (App::exit, and
/// deprecated or retired options). With libstdc++ before GCC 13 every file that
/// includes <iostream> carries an ios_base::Init, and the first one run at
/// start-up constructs the eight standard streams and the whole classic locale,
/// for every command. Here the streams are declared as <iostream> declares them,
/// without that initializer: nothing in the program writes to std::cout or
/// std::cerr (output goes through cli/output and stdio).
#include <istream>
#include <ostream>

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM) && defined(__GNUC__) && __GNUC__ < 13
#define _GLIBCXX_IOSTREAM 1  // NOLINT(bugprone-reserved-identifier): libstdc++'s own guard
namespace std {
extern istream cin;
extern ostream cout;
extern ostream cerr;
extern ostream clog;
extern wistream wcin;
extern wostream wcout;
extern wostream wcerr;
extern wostream wclog;
}  // namespace std
#endif

#include <CLI/CLI.hpp>
