#pragma once
// The support server field of the page, brought into canonical form.
#include <string>
#include <string_view>

#include "base/error.h"

// Comma-separated relay addresses as typed, returned as "host:port" pieces
// joined by a bare ",", in the order typed. White space around pieces and
// empty pieces are dropped; a piece without a port gets port 22.
Result<std::string> normalizeRelay(std::string_view typed);
