#pragma once

// The whole packet tree, for consumers.
#include "basiccommand.h"
#include "basicevent.h"
#include "basicpacket.h"
#include "eventconnection.h"
#include "eventtcprequest.h"
#include "keymap.h"
#include "msgpackmap.h"
#include "packetheader.h"
#include "packettype.h"
#include "responsegeneric.h"
