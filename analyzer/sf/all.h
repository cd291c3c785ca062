// Every structured-field unit family; the payload declares one member per
// entry of these tables and its dispatch one case per type.
#pragma once

#include "inbound.h"
#include "outbound.h"
#include "replies.h"
#include "feature_replies.h"
