// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "system/thread_name.h"

#include <pthread.h>

namespace sys {

void NameThisThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace sys
