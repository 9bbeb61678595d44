// The run's context with the whole type of each of its parts, for the run routine, the control
// requests and the tests; the services include tolva/run/daemon_context.hpp and their parts.
#pragma once

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_admit.hpp"
#include "tolva/auth/auth_connect.hpp"
#include "tolva/daemon/daemon.hpp"
#include "tolva/daemon/settings_cmd.hpp"
#include "tolva/daemon/update.hpp"
#include "tolva/desktop/app_source.hpp"
#include "tolva/desktop/desk_ctl.hpp"
#include "tolva/desktop/desk_gui.hpp"
#include "tolva/desktop/desk_text.hpp"
#include "tolva/desktop/desktop_sid.hpp"
#include "tolva/peer/fwd.hpp"
#include "tolva/peer/offers.hpp"
#include "tolva/peer/services.hpp"
#include "tolva/peer/term_sessions.hpp"
#include "tolva/run/app_link.hpp"
#include "tolva/run/connlog.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/exports.hpp"
