// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Bytes that come a block at a time, for a send too large to hold in memory
// (a file sent as it is): the writer takes each block as it is ready, and
// the source reads ahead no more than a bound of its own.
#pragma once

#include <cstdint>
#include <string>

namespace datapath {

class ByteSource {
public:
    enum class Next {
        Bytes,   // `bytes` holds the next block
        End,     // every byte has been given
        Failed,  // the source cannot go on; it says why itself
        Woken,   // `wakeFd` became readable before anything else happened
    };

    virtual ~ByteSource() = default;

    // Waits for the next block and puts it in `bytes` (whatever it held is
    // replaced). Called on one thread at a time; `wakeFd` (an eventfd or
    // pipe, -1 for none) ends the wait early and is left as it is.
    virtual Next Take(std::string& bytes, int wakeFd) = 0;
    // The bytes the source gives in all, once the first Take has returned.
    virtual std::uint64_t Size() const = 0;
};

}  // namespace datapath
