#pragma once

// Icon groups of the host program.
#define IDI_APP_ICON 101
#define IDI_UNREAD_DOT 102
