// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// A fake root holding /dev and /sys as the kernel and udev lay them out, for the
// port map: folders, relative links and small files, never a device. Device
// nodes are empty files, or links to a pseudo-terminal where a test opens them.
#pragma once

#include "temp_folder.h"

#include <filesystem>
#include <string>

class FakeTree {
public:
    FakeTree();  // in a fresh temporary folder, removed with the tree; throws when none can be made
    FakeTree(const FakeTree&) = delete;
    FakeTree& operator=(const FakeTree&) = delete;

    const std::filesystem::path& Root() const { return m_root; }
    // <root>/dev/<name>
    std::string Dev(const std::string& name) const;
    // <root>/dev/serial/by-id/<id>
    std::string ById(const std::string& id) const;

    // A tty of the serial core: /sys/class/tty/<name>/type holds `type`;
    // `console` marks it as the kernel's console in its own sysfs file.
    void AddUart(const std::string& name, int type, bool console = false);
    // A tty with no type file, as virtual consoles have.
    void AddPlainTty(const std::string& name);
    // /sys/class/tty/console/active, the kernel's list of console ttys.
    void SetActiveConsoles(const std::string& names);

    struct Adapter {
        std::string tty;           // ttyUSB0 (usb-serial) or ttyACM0 (cdc-acm)
        std::string byId;          // its /dev/serial/by-id name; empty for none
        std::string manufacturer;  // sysfs strings of the USB device; empty to leave out
        std::string product;
        std::string nodeTarget;  // the node links here when set; else it is an empty file
    };
    // The adapter's USB device, interface and tty in /sys/devices, linked from
    // /sys/class/tty, its node in /dev and its by-id link.
    void AddAdapter(const Adapter& adapter);
    // Takes the node, by-id link and sysfs entries of an adapter away, as an unplug does.
    void RemoveAdapter(const Adapter& adapter);

private:
    TempFolder m_folder;
    std::filesystem::path m_root;  // the folder's path
    int m_usbDevices = 0;
};
