#pragma once

#include "basicpacket.h"

class BasicCommand : public BasicPacket {};
