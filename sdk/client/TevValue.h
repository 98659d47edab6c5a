#pragma once
#include <nlohmann/json.hpp>
namespace tev { using Value = nlohmann::ordered_json; }
