// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

#include "fake_tree.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, since opening a stream does not. The text gets a line break,
// as sysfs attributes end with one.
void WriteFile(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << '\n';
}

// The target is stored as given and not looked up, so a relative one counts from the link's own
// folder.
void Link(const fs::path& link, const fs::path& target)
{
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

bool IsAcm(const std::string& tty) { return tty.rfind("ttyACM", 0) == 0; }

}  // namespace

// The root is taken from the temporary folder, so m_folder has to stay declared before m_root.
FakeTree::FakeTree() : m_folder("tarvik-tree"), m_root(m_folder.Path())
{
    fs::create_directories(m_root / "dev");
    fs::create_directories(m_root / "sys/class/tty");
}

std::string FakeTree::Dev(const std::string& name) const { return (m_root / "dev" / name).string(); }

std::string FakeTree::ById(const std::string& id) const { return (m_root / "dev/serial/by-id" / id).string(); }

void FakeTree::AddUart(const std::string& name, int type, bool console)
{
    const fs::path dir = m_root / "sys/class/tty" / name;
    WriteFile(dir / "type", std::to_string(type));
    WriteFile(dir / "console", console ? "Y" : "N");
    WriteFile(m_root / "dev" / name, "");
}

void FakeTree::AddPlainTty(const std::string& name)
{
    fs::create_directories(m_root / "sys/class/tty" / name);
    WriteFile(m_root / "dev" / name, "");
}

void FakeTree::SetActiveConsoles(const std::string& names)
{
    WriteFile(m_root / "sys/class/tty/console/active", names);
}

void FakeTree::AddAdapter(const Adapter& a)
{
    // /sys/devices/pci0000:00/usb1/1-N              the USB device, with its strings
    //   1-N:1.0                                     its interface
    //     ttyUSB0/tty/ttyUSB0   device -> ../../../ttyUSB0   (usb-serial: a port device between)
    //     tty/ttyACM0           device -> ../../../1-N:1.0   (cdc-acm: the interface itself)
    const std::string usb = "1-" + std::to_string(++m_usbDevices);
    // The counter only goes up, so an adapter added again after a removal gets a fresh folder: 1-1
    // first, then 1-2.
    const fs::path device = m_root / "sys/devices/pci0000:00/usb1" / usb;
    const fs::path interface = device / (usb + ":1.0");
    if (!a.manufacturer.empty())
        WriteFile(device / "manufacturer", a.manufacturer);
    if (!a.product.empty())
        WriteFile(device / "product", a.product);
    fs::path ttyDir;
    if (IsAcm(a.tty)) {
        ttyDir = interface / "tty" / a.tty;
        // Three steps up from 1-1:1.0/tty/ttyACM0 lead to 1-1, so the interface's own name has to
        // follow.
        Link(ttyDir / "device", fs::path("../../..") / interface.filename());
    } else {
        ttyDir = interface / a.tty / "tty" / a.tty;
        // The extra port folder makes the same three steps end in the interface, where ttyUSB0 is
        // the port device.
        Link(ttyDir / "device", fs::path("../../..") / a.tty);
    }
    WriteFile(ttyDir / "dev", "188:0");
    // Relative, so that it resolves inside the fake root: ../../ leads from sys/class/tty to sys,
    // and the rest is devices/pci0000:00/usb1/1-1/ and onwards.
    Link(m_root / "sys/class/tty" / a.tty, fs::path("../../") / ttyDir.lexically_relative(m_root / "sys"));
    if (a.nodeTarget.empty())
        WriteFile(m_root / "dev" / a.tty, "");
    else
        Link(m_root / "dev" / a.tty, a.nodeTarget);
    if (!a.byId.empty())
        Link(m_root / "dev/serial/by-id" / a.byId, fs::path("../..") / a.tty);
}

void FakeTree::RemoveAdapter(const Adapter& a)
{
    // Removing a link leaves its target alone, so a pseudo-terminal behind the node survives, as
    // does the folder under sys/devices. An entry that is already gone is no error.
    fs::remove(m_root / "dev" / a.tty);
    if (!a.byId.empty())
        fs::remove(m_root / "dev/serial/by-id" / a.byId);
    fs::remove(m_root / "sys/class/tty" / a.tty);
}
