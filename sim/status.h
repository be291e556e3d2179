// Results that the platform's services share. 0 is success everywhere.
#pragma once

constexpr int LIRPA_ERROR_FAILED = static_cast<int>(0x80000401);
constexpr int LIRPA_ERROR_UNAVAILABLE = static_cast<int>(0x80000404);
constexpr int LIRPA_ERROR_EXPIRED = static_cast<int>(0x8000040C);
constexpr int LIRPA_ERROR_BAD_STATE = static_cast<int>(0x8000040D);
constexpr int LIRPA_ERROR_BAD_ARGUMENT = static_cast<int>(0x8000040E);
constexpr int LIRPA_ERROR_BAD_ITEM = static_cast<int>(0x80000410);
constexpr int LIRPA_ERROR_UNSUPPORTED = static_cast<int>(0x80000414);
constexpr int LIRPA_ERROR_BUFFER_TOO_SMALL = static_cast<int>(0x80000448);
constexpr int LIRPA_ERROR_NO_SUCH_FUNCTION = static_cast<int>(0x8000046C);
