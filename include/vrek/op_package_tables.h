// How an op package written in C++ describes its ops' parameters to the backend API.
//
// By the time its `init` returns, the package has put pointers to its tables into these maps, under its own name.
// Registration takes them out again. Ops are named "package::op", and a parameter's default is a Vrek_Param_t.
#pragma once

#include <oketa/op_package.h>

#include <set>
#include <string>
#include <unordered_map>

// Each op's parameters, in order. The table must last while the package is loaded.
std::unordered_map<std::string, kivra::ParamMap*>& getPkgParamTmpMap();
// The names of the parameters that are axes.
std::unordered_map<std::string, std::set<std::string>*>& getPkgParamAxesTmpMap();
// The ops whose weights are quantized for each channel.
std::unordered_map<std::string, std::set<std::string>*>& getPkgPerChannelOpsTmpMap();
