// File: outside/common/include/outside/common/ctl.h
// The core of `outsidectl`: the verbs every stand-in shares, over its control store.
//   set K V | get K | settings | fault add <call> <nth|*> [match=<v>] <action> | fault clear | fault list
//   | journal [--call C] [--clear]
// A stand-in's own ctl (init, load, dump, install, …) calls runCommon for any verb it does not know.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "outside/common/control.h"

namespace outside::ctl {

// Exit codes of outsidectl.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;  // the verb ran and failed (store error, bad file)
inline constexpr int kUsage = 2;   // unknown verb or bad arguments

// Runs a common verb (args[0] is the verb) and returns its exit code, or nullopt when args[0] is not a common
// verb. Results go to out, errors (naming the verb and the reason) to err.
std::optional<int> runCommon(Control& control, const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err);

// The usage lines of the common verbs, for a stand-in's help text.
const char* commonUsage();

// A stand-in's help: with no verb its usage (then the common verbs') goes to err and the result is kUsage; for
// "help" or "--help" to out, with kOk; for any other verb nullopt.
std::optional<int> help(const std::vector<std::string>& args, const char* usage, std::ostream& out,
                        std::ostream& err);

// "outsidectl <standIn> <verb>: <reason>" to err; returns kFailed.
int failed(std::ostream& err, std::string_view standIn, const std::string& verb, const platform::Error& e);

// "outsidectl <standIn>: <why>" and the stand-in's usage to err; returns kUsage.
int badUsage(std::ostream& err, std::string_view standIn, const std::string& why, const char* usage);

}  // namespace outside::ctl
