// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-FileCopyrightText: The Tarvik developers

// Plays a screen reader against a running Tarvik window over AT-SPI: it
// registers for the events a screen reader such as Orca listens to, finds the application of a given process on the accessibility
// bus, finds its text object (the one with the focus, else the one with the
// given name) and, twenty times a second, asks what a screen reader asks about
// it: the caret offset, the character count, the line at the caret and the
// text itself (GetText from 0 to -1, "all of it" in AT-SPI's words).
//
//   a11y_poller PID SECONDS [NAME]
//
// Prints one line: the polls made, how long the application took to answer
// them, and the events it sent. Exits non-zero when it found no text object.
// To see what each half costs, A11Y_POLLER_MODE=listen only listens to the
// events, =ask only asks, =idle does neither (the tool is there, silent), and
// =lines listens and asks all but the whole text, as a reader that goes by
// lines does.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMap>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kText = QStringLiteral("org.a11y.atspi.Text");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kRegistry = QStringLiteral("org.a11y.atspi.Registry");
constexpr uint kRoleText = 61;          // ATSPI_ROLE_TEXT
constexpr uint kStateFocused = 12;      // ATSPI_STATE_FOCUSED
constexpr uint kBoundaryLineStart = 5;  // ATSPI_TEXT_BOUNDARY_LINE_START
constexpr int kPollMs = 50;

// The events a screen reader listens to: those that make it speak.
const char* const kScreenReaderEvents[] = {
    "object:text-changed",   "object:text-caret-moved", "object:text-selection-changed", "object:state-changed",
    "object:property-change", "object:value-changed",   "object:children-changed",       "focus:",
    "window:activate",
};

struct ObjectRef {
    QString service;
    QString path;
};

QDBusMessage Call(const QDBusConnection& bus, const ObjectRef& object, const QString& interface, const QString& method,
                  const QVariantList& arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(object.service, object.path, interface, method);
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, 5000);
}

QVariant Property(const QDBusConnection& bus, const ObjectRef& object, const QString& interface, const QString& name)
{
    const QDBusMessage reply = Call(bus, object, kProperties, QStringLiteral("Get"), {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().at(0).value<QDBusVariant>().variant();
}

std::vector<ObjectRef> Children(const QDBusConnection& bus, const ObjectRef& object)
{
    std::vector<ObjectRef> children;
    const QDBusMessage reply = Call(bus, object, kAccessible, QStringLiteral("GetChildren"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return children;
    const auto array = reply.arguments().at(0).value<QDBusArgument>();
    array.beginArray();
    while (!array.atEnd()) {
        QString service;
        QDBusObjectPath path;
        array.beginStructure();
        array >> service >> path;
        array.endStructure();
        children.push_back({service, path.path()});
    }
    array.endArray();
    return children;
}

bool IsFocused(const QDBusConnection& bus, const ObjectRef& object)
{
    const QDBusMessage reply = Call(bus, object, kAccessible, QStringLiteral("GetState"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    QList<uint> words;
    reply.arguments().at(0).value<QDBusArgument>() >> words;
    return words.size() > 0 && (words.at(0) & (1u << kStateFocused)) != 0;
}

// The application that process `pid` put on the bus, from the registry's desktop.
std::optional<ObjectRef> FindApplication(const QDBusConnection& bus, qint64 pid)
{
    const ObjectRef desktop{QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/accessible/root")};
    for (const ObjectRef& app : Children(bus, desktop)) {
        const QDBusReply<uint> owner = bus.interface()->servicePid(app.service);
        if (owner.isValid() && owner.value() == pid)
            return app;
    }
    return std::nullopt;
}

// The focused text object under `app`, else the first text object named `name`.
std::optional<ObjectRef> FindText(const QDBusConnection& bus, const ObjectRef& app, const QString& name)
{
    std::optional<ObjectRef> named;
    std::deque<ObjectRef> pending{app};
    while (!pending.empty()) {
        const ObjectRef object = pending.front();
        pending.pop_front();
        const QDBusMessage role = Call(bus, object, kAccessible, QStringLiteral("GetRole"));
        if (role.type() == QDBusMessage::ReplyMessage && role.arguments().value(0).toUInt() == kRoleText) {
            if (IsFocused(bus, object))
                return object;
            if (!named && Property(bus, object, kAccessible, QStringLiteral("Name")).toString() == name)
                named = object;
        }
        for (const ObjectRef& child : Children(bus, object))
            pending.push_back(child);
    }
    return named;
}

// Counts the events the application sends, by kind, those of the polled text
// apart from the others: "TextChanged:insert 19.5/s" and the like.
class EventCounter : public QObject {
    Q_OBJECT

public:
    QString textPath;

    void Reset()
    {
        m_counts.clear();
        m_insertedCharacters = 0;
    }
    std::string Summary(double seconds) const
    {
        QString out;
        for (bool ofText : {true, false}) {
            out += ofText ? QStringLiteral("the text's ") : QStringLiteral("; others' ");
            QStringList parts;
            for (auto it = m_counts.cbegin(); it != m_counts.cend(); ++it)
                if (it.key().first == ofText)
                    parts << QStringLiteral("%1 %2/s").arg(it.key().second).arg(it.value() / seconds, 0, 'f', 1);
            out += parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
            if (ofText)
                out += QStringLiteral(" (%1 characters inserted/s)")
                           .arg(static_cast<double>(m_insertedCharacters) / seconds, 0, 'f', 0);
        }
        return out.toStdString();
    }

public slots:
    void OnEvent(const QDBusMessage& message)
    {
        const bool ofText = message.path() == textPath;
        const QString detail = message.arguments().value(0).toString();
        m_counts[{ofText, detail.isEmpty() ? message.member() : message.member() + u':' + detail}] += 1;
        if (ofText && message.member() == QLatin1String("TextChanged") && detail.startsWith(QLatin1String("insert")))
            m_insertedCharacters += message.arguments().value(2).toInt();
    }

private:
    QMap<std::pair<bool, QString>, int> m_counts;
    qint64 m_insertedCharacters = 0;
};

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// One round of what a screen reader asks; the milliseconds the answers took.
double Poll(const QDBusConnection& bus, const ObjectRef& text, bool wholeText, qint64* characters,
            qint64* lastTextLength)
{
    QElapsedTimer clock;
    clock.start();
    const int caret = Property(bus, text, kText, QStringLiteral("CaretOffset")).toInt();
    *characters = Property(bus, text, kText, QStringLiteral("CharacterCount")).toLongLong();
    Call(bus, text, kText, QStringLiteral("GetTextAtOffset"), {caret, kBoundaryLineStart});
    if (!wholeText)
        return static_cast<double>(clock.nsecsElapsed()) / 1e6;
    const QDBusMessage all = Call(bus, text, kText, QStringLiteral("GetText"), {0, -1});
    *lastTextLength = all.arguments().value(0).toString().size();
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// The accessibility bus, whose address the session bus gives.
std::optional<QDBusConnection> AccessibilityBus()
{
    const QDBusMessage address = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"),
        QStringLiteral("GetAddress")));
    if (address.type() != QDBusMessage::ReplyMessage) {
        std::fprintf(stderr, "a11y_poller: no accessibility bus: %s\n", qPrintable(address.errorMessage()));
        return std::nullopt;
    }
    return QDBusConnection::connectToBus(address.arguments().value(0).toString(), QStringLiteral("a11y"));
}

// Counts every event on the bus; asks the registry for the screen reader's
// events when `registerEvents`, so that the applications send them.
void Listen(QDBusConnection& bus, EventCounter& events, bool registerEvents)
{
    for (const QString& member : {QStringLiteral("TextChanged"), QStringLiteral("TextCaretMoved"),
                                  QStringLiteral("StateChanged"), QStringLiteral("PropertyChange"),
                                  QStringLiteral("ChildrenChanged"), QStringLiteral("TextSelectionChanged")})
        bus.connect({}, {}, QStringLiteral("org.a11y.atspi.Event.Object"), member, &events,
                    SLOT(OnEvent(QDBusMessage)));
    if (!registerEvents)
        return;
    const ObjectRef registry{kRegistry, QStringLiteral("/org/a11y/atspi/registry")};
    for (const char* event : kScreenReaderEvents)
        Call(bus, registry, kRegistry, QStringLiteral("RegisterEvent"),
             {QString::fromLatin1(event), QStringList(), QString()});
}

// The window registers itself a moment after it shows: waits up to 10 s for its text object.
std::optional<ObjectRef> WaitForText(const QDBusConnection& bus, qint64 pid, const QString& name)
{
    std::optional<ObjectRef> text;
    for (QDeadlineTimer deadline(10000); !text && !deadline.hasExpired(); QThread::msleep(100)) {
        if (const std::optional<ObjectRef> application = FindApplication(bus, pid))
            text = FindText(bus, *application, name);
    }
    if (!text)
        std::fprintf(stderr, "a11y_poller: no text object of process %lld on the accessibility bus\n",
                     static_cast<long long>(pid));
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: a11y_poller PID SECONDS [NAME]\n");
        return 2;
    }
    const qint64 pid = std::atoll(argv[1]);
    const int seconds = std::atoi(argv[2]);
    const QString name = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("接收区");
    const QString mode = qEnvironmentVariable("A11Y_POLLER_MODE", QStringLiteral("both"));

    std::optional<QDBusConnection> bus = AccessibilityBus();
    if (!bus)
        return 1;
    EventCounter events;
    const bool lines = mode == QLatin1String("lines");
    Listen(*bus, events, mode == QLatin1String("both") || mode == QLatin1String("listen") || lines);
    const std::optional<ObjectRef> text = WaitForText(*bus, pid, name);
    if (!text)
        return 1;
    std::printf("a11y_poller: polling %s %s\n", qPrintable(text->service), qPrintable(text->path));
    std::fflush(stdout);

    events.textPath = text->path;
    events.Reset();
    std::vector<double> answerMs;
    qint64 characters = 0;
    qint64 lastTextLength = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout,
                     [&] { answerMs.push_back(Poll(*bus, *text, !lines, &characters, &lastTextLength)); });
    if (mode == QLatin1String("both") || mode == QLatin1String("ask") || lines)
        poll.start(kPollMs);
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();

    const std::string wholeText =
        lines || answerMs.empty() ? std::string("not asked") : "gave " + std::to_string(lastTextLength);
    std::printf("a11y_poller (%s): %zu polls in %d s, answers median %.2f ms, max %.2f ms; at the end %lld characters, "
                "GetText(0, -1) %s; events: %s\n",
                qPrintable(mode), answerMs.size(), seconds, Percentile(answerMs, 0.5), Percentile(answerMs, 1.0),
                static_cast<long long>(characters), wholeText.c_str(), events.Summary(seconds).c_str());
    return 0;
}

#include "a11y_poller.moc"
