// What the server administration feature offers the other features: the
// message of the day and the sources of the server statistics.
#pragma once

#include "features/server_admin/motd_commands.h"
#include "features/server_admin/statistics_sources.h"
