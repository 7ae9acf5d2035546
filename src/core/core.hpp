// Everything of core in one include.
#pragma once

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/profile.hpp"
#include "core/regex.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "core/tool_names.hpp"
