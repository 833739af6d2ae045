#pragma once

// The whole packet tree, for consumers.
#include "basicpacket.h"
#include "basicevent.h"
#include "eventconnection.h"
#include "eventtcprequest.h"
#include "basiccommand.h"
#include "responsegeneric.h"
#include "packettype.h"
#include "packetheader.h"
#include "keymap.h"
#include "msgpackmap.h"
