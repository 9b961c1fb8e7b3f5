// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// The program's resources: the two dialog templates, the string table, the
// settings lists and the version record. Positions and sizes are in dialog
// units (a quarter of the font's average character width, an eighth of its
// height); the window turns them into pixels.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace resources {

enum class ControlKind {
    DefaultButton,
    Button,
    GroupBox,
    Label,
    LabelNoPrefix,
    DropDownCombo,  // editable combo box with a drop-down list
    Icon,
    AutoCheckBox,
    MultiLineEdit,   // border, vertical scroll bar, wraps lines
    ReceivePane,     // a multi-line edit over the received text, however long it grows
    SingleLineEdit,  // border, horizontal auto-scroll
    StatusEdit,      // single-line edit, read-only
};

// How a control follows a window larger than its template: each edge named
// here keeps its distance from the window's right or bottom edge, the others
// keep theirs from the left or top. At the template's size every control is
// where the template puts it.
enum Follows : unsigned {
    kStays = 0,
    kLeftFollows = 1,
    kRightFollows = 2,
    kTopFollows = 4,
    kBottomFollows = 8,
    kGrowsRight = kRightFollows,
    kGrowsDown = kBottomFollows,
    kMovesRight = kLeftFollows | kRightFollows,
    kMovesDown = kTopFollows | kBottomFollows,
};

struct ControlTemplate {
    int id;  // -1 for a control without an id
    ControlKind kind;
    const char16_t* text;
    int x, y, width, height;
    unsigned follows = kStays;  // Follows flags
};

struct DialogTemplate {
    int id;
    const char16_t* caption;
    int width, height;  // the smallest size, when a control follows the window's edges; else the only one
    int fontPointSize;
    std::span<const ControlTemplate> controls;  // in tab order
};

// Ids of the terminal window's controls.
enum ControlId {
    IDOK_BUTTON = 1,
    IDC_PORT = 1000,
    IDC_BAUD = 1001,
    IDC_PARITY = 1002,
    IDC_DATABITS = 1003,
    IDC_STOPBITS = 1004,
    IDC_PORT_STATE = 1005,
    IDC_OPEN_CLOSE = 1006,
    IDC_CLEAR_RECEIVE = 1007,
    IDC_SHOW_TOGGLE = 1008,
    IDC_AUTO_CLEAR = 1009,
    IDC_HEX_DISPLAY = 1010,
    IDC_SAVE_RECEIVED = 1011,
    IDC_RECEIVE = 1012,
    IDC_SEND = 1013,
    IDC_CLEAR_SEND = 1014,
    IDC_CHOOSE_FILE = 1015,
    IDC_AUTO_SEND = 1016,
    IDC_SEND_PERIOD = 1017,
    IDC_SEND_BUTTON = 1018,
    IDC_STATUS = 1019,
    IDC_CLEAR_COUNTERS = 1020,
    IDC_AUTO_PRIORITY = 1021,
};

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_TERMINAL = 102;
inline constexpr int IDR_MAINFRAME = 128;    // icon: a nine-pin connector
inline constexpr int IDI_PORT_OPEN = 130;    // icon: a green lamp with rays
inline constexpr int IDI_PORT_CLOSED = 131;  // icon: a red lamp
inline constexpr int IDM_ABOUTBOX = 16;      // command of the About menu item

// The terminal window grows from its template's size: the extra room goes to
// the panes (the receive pane grows right and down, the send pane right, below
// it), the controls left of the panes stay beside them, and the bottom row
// follows the bottom edge with 确定 at the right edge and the status line
// taking the extra width.
inline constexpr ControlTemplate kTerminalControls[] = {
    {1, ControlKind::DefaultButton, u"确定", 381, 287, 50, 14, kMovesRight | kMovesDown},
    {-1, ControlKind::GroupBox, u"串口设置", 7, 7, 84, 103},
    {-1, ControlKind::Label, u"串  口：", 15, 20, 33, 8},
    {IDC_PORT, ControlKind::DropDownCombo, u"", 49, 18, 36, 90},
    {-1, ControlKind::Label, u"波特率：", 15, 34, 33, 8},
    {IDC_BAUD, ControlKind::DropDownCombo, u"", 49, 32, 36, 142},
    {-1, ControlKind::Label, u"校验位：", 15, 48, 33, 8},
    {IDC_PARITY, ControlKind::DropDownCombo, u"", 49, 46, 36, 55},
    {-1, ControlKind::Label, u"数据位：", 15, 62, 33, 8},
    {IDC_DATABITS, ControlKind::DropDownCombo, u"", 49, 60, 36, 55},
    {-1, ControlKind::Label, u"停止位：", 15, 76, 33, 8},
    {IDC_STOPBITS, ControlKind::DropDownCombo, u"", 49, 74, 36, 55},
    {IDC_PORT_STATE, ControlKind::Icon, u"", 13, 88, 20, 20},
    {IDC_OPEN_CLOSE, ControlKind::Button, u"关闭串口", 43, 92, 44, 14},
    {IDC_CLEAR_RECEIVE, ControlKind::Button, u"清空接收区", 19, 128, 50, 14},
    {IDC_SHOW_TOGGLE, ControlKind::Button, u"停止显示", 19, 145, 50, 14},
    {-1, ControlKind::GroupBox, u"显示设置", 7, 115, 84, 94},
    {IDC_AUTO_CLEAR, ControlKind::AutoCheckBox, u"自动清空", 19, 164, 48, 10},
    {IDC_HEX_DISPLAY, ControlKind::AutoCheckBox, u"十六进制显示", 19, 177, 64, 10},
    {IDC_SAVE_RECEIVED, ControlKind::Button, u"保存到文件", 19, 191, 50, 14},
    {IDC_RECEIVE, ControlKind::ReceivePane, u"", 96, 12, 335, 197, kGrowsRight | kGrowsDown},
    {IDC_SEND, ControlKind::MultiLineEdit, u"", 136, 214, 295, 67, kGrowsRight | kMovesDown},
    {-1, ControlKind::GroupBox, u"发送设置", 7, 213, 120, 69, kMovesDown},
    {IDC_CLEAR_SEND, ControlKind::Button, u"清空发送区", 17, 227, 50, 14, kMovesDown},
    {IDC_CHOOSE_FILE, ControlKind::Button, u"选择文件", 72, 227, 50, 14, kMovesDown},
    {IDC_AUTO_SEND, ControlKind::AutoCheckBox, u"自动发送", 20, 246, 48, 10, kMovesDown},
    {-1, ControlKind::Label, u"发送周期：", 15, 264, 41, 8, kMovesDown},
    {IDC_SEND_PERIOD, ControlKind::SingleLineEdit, u"", 57, 261, 45, 14, kMovesDown},
    {IDC_SEND_BUTTON, ControlKind::Button, u"发送", 79, 243, 32, 14, kMovesDown},
    {IDC_STATUS, ControlKind::StatusEdit, u"", 100, 287, 179, 14, kGrowsRight | kMovesDown},
    {-1, ControlKind::Label, u"毫秒", 105, 264, 17, 8, kMovesDown},
    {IDC_CLEAR_COUNTERS, ControlKind::Button, u"清计数器", 284, 287, 50, 14, kMovesRight | kMovesDown},
    {IDC_AUTO_PRIORITY, ControlKind::AutoCheckBox, u"自动优先级", 18, 289, 56, 10, kMovesDown},
};

// The modem lines' lights, in the room the bottom row leaves between 清计数器 and 确定.
inline constexpr int kModemLightsX = 337;
inline constexpr int kModemLightsY = 288;
inline constexpr int kModemLightsWidth = 41;
inline constexpr int kModemLightsHeight = 12;
inline constexpr unsigned kModemLightsFollow = kMovesRight | kMovesDown;

inline constexpr DialogTemplate kTerminalTemplate{IDD_TERMINAL,     u"串口调试 Tarvik V1.0", 438, 315, 9,
                                                  kTerminalControls};

inline constexpr ControlTemplate kAboutControls[] = {
    {-1, ControlKind::Icon, u"", 11, 17, 20, 20},
    {-1, ControlKind::LabelNoPrefix, u"Tarvik 1.0 版", 40, 10, 119, 8},
    {-1, ControlKind::Label, u"串口调试终端，适用于 Linux", 40, 25, 119, 8},
    {1, ControlKind::DefaultButton, u"确定", 178, 7, 50, 14},
    {-1, ControlKind::Label, u"问题与建议：见 README", 40, 40, 85, 8},
};

inline constexpr DialogTemplate kAboutTemplate{IDD_ABOUTBOX, u"关于 Tarvik", 235, 55, 9, kAboutControls};

// String table.
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int AFX_IDP_PARSE_INT = 61712;
inline constexpr int AFX_IDP_PARSE_INT_RANGE = 61714;
inline constexpr const char16_t* kStringAbout = u"关于 Tarvik(&A)...";
inline constexpr const char16_t* kStringParseInt = u"请键入一个整数。";
inline constexpr const char16_t* kStringParseIntRange = u"“请填入一个在%1和%2之间的整数。”";

// Items of the settings boxes, in list order.
inline constexpr std::array<const char16_t*, 8> kPortItems{u"COM1", u"COM2", u"COM3", u"COM4",
                                                           u"COM5", u"COM6", u"COM7", u"COM8"};
// The rate list shows each rate in decimal, so the rates are its items: one
// table for the list and for the line settings chosen from it.
inline constexpr std::array<std::uint32_t, 15> kBaudRates{110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                                          19200, 38400, 56000, 57600, 115200, 128000, 256000};
inline constexpr std::array<const char16_t*, 3> kParityItems{u"无 NONE", u"奇 ODD", u"偶 EVEN"};
inline constexpr std::array<const char16_t*, 2> kDataBitsItems{u"8", u"9"};
inline constexpr std::array<const char16_t*, 3> kStopBitsItems{u"1", u"1.5", u"2"};

// Version record: file and product version (the project's, from CMake), language Chinese (PRC).
inline constexpr const char* kVersion = TARVIK_VERSION;
inline constexpr int kVersionLanguage = 0x0804;

}  // namespace resources
