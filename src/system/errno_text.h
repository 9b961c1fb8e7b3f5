// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// errno in words: the one place the system's description of an error number
// is read. Callers that know more (the link knows a busy port means another
// program) put their own reason first and this after it.
#pragma once

#include <string>

namespace sys {

// The system's description of `error` in the language of the user's locale
// ("No such file or directory"); one that names the number when the system has
// none. Safe on any thread, unlike strerror().
std::string ErrnoText(int error);

}  // namespace sys
