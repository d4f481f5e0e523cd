/*
 * Turns requests and updates into one line of compact JSON and back, checking what it reads step
 * by step. Decoding first makes sure the line is a JSON object, then lets its type field pick the
 * form, then reads the fields of that form. The first check that fails leaves its reason through
 * failWith and ends the decoding, so the caller gets a complete request or nothing. For updates
 * only the presence of a string type is checked here; their other fields pass through unread.
 */
#include "remote/channel.h"
#include "remote/problem.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>

namespace pq::remote {

namespace {

const QString TypeKey = QStringLiteral("type");
const QString SlotKey = QStringLiteral("slot");
const QString NameKey = QStringLiteral("name");
const QString OnKey = QStringLiteral("on");

// Inclusive: slots count from 0, so 254 is the 255th.
constexpr int MaxSlot = 254;
// Counted in UTF-16 units, as QString::size() does, so a character that needs a surrogate pair
// takes two.
constexpr qsizetype MaxName = 255;

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A text a peer chose, as it may appear in a log line: short, and without control
// characters that would break the line.
QString shown(const QString& text) {
    // The cut at 32 units may split a surrogate pair; replacing surrogates below leaves no lone
    // half in the log.
    QString out = text.left(32);
    for (QChar& c : out)
        if (c.category() == QChar::Other_Control || c.isSurrogate())
            c = QLatin1Char('?');
    // The replacements keep the length, so the sizes differ only when text was cut: 40 units give
    // 32 and the dots, 32 give no dots.
    return text.size() > out.size() ? out + QStringLiteral("...") : out;
}

std::optional<QJsonObject> parseObject(QByteArrayView line, QString* problem) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError) {
        failWith(
            problem,
            QStringLiteral("not JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset));
        return std::nullopt;
    }
    if (!document.isObject()) {
        failWith(problem, QStringLiteral("not a JSON object"));
        return std::nullopt;
    }
    return document.object();
}

// A field that must be there and be a string.
bool readString(const QJsonObject& object, const QString& key, QString* text, QString* problem) {
    // A missing key reads as undefined but an explicit null does not, so null is reported as a
    // wrong type, not as absent.
    const QJsonValue value = object.value(key);
    if (value.isUndefined())
        return failWith(problem, QStringLiteral("no \"%1\"").arg(key));
    if (!value.isString())
        return failWith(problem, QStringLiteral("\"%1\" is not a string").arg(key));
    *text = value.toString();
    return true;
}

bool readType(const QJsonObject& object, QString* type, QString* problem) {
    return readString(object, TypeKey, type, problem);
}

bool readSlot(const QJsonObject& object, int* slot, QString* problem) {
    const QJsonValue value = object.value(SlotKey);
    if (value.isUndefined())
        return failWith(problem, QStringLiteral("no \"slot\""));
    if (!value.isDouble())
        return failWith(problem, QStringLiteral("\"slot\" is not a number"));
    const double number = value.toDouble();
    // JSON has one number type, so 3.0 passes as 3 while 3.5 is refused.
    if (!std::isfinite(number) || std::trunc(number) != number)
        return failWith(problem, QStringLiteral("\"slot\" is not a whole number"));
    // Checked on the double, before the cast: converting a value such as 1e300 to int would be
    // undefined.
    if (number < 0 || number > MaxSlot)
        return failWith(
            problem,
            QStringLiteral("\"slot\" %1 is outside 0..%2").arg(number, 0, 'g', 17).arg(MaxSlot));
    *slot = int(number);
    return true;
}

bool readName(const QJsonObject& object, QString* name, QString* problem) {
    // Read into a local first, so the caller's name stays unchanged when a later check fails.
    QString text;
    if (!readString(object, NameKey, &text, problem))
        return false;
    if (text.size() > MaxName)
        return failWith(problem,
                        QStringLiteral("\"name\" is longer than %1 characters").arg(MaxName));
    // A lone surrogate (from a \u escape) is no text: it could not be stored or sent back.
    if (!text.isValidUtf16())
        return failWith(problem, QStringLiteral("\"name\" is not valid text"));
    *name = std::move(text);
    return true;
}

} // namespace

QByteArray encode(const Request& request) {
    QJsonObject object;
    if (const auto* convert = std::get_if<ConvertSite>(&request)) {
        object.insert(TypeKey, QStringLiteral("convert"));
        object.insert(SlotKey, convert->slot);
        object.insert(NameKey, convert->name);
    } else if (const auto* run = std::get_if<SetRunning>(&request)) {
        object.insert(TypeKey, QStringLiteral("run"));
        object.insert(OnKey, run->on);
    } else {
        // What is left is ReloadSettings. A further alternative added to Request needs its own
        // branch above, or it would be sent as a reload.
        object.insert(TypeKey, QStringLiteral("reload"));
    }
    return compact(object);
}

std::optional<Request> decodeRequest(QByteArrayView line, QString* problem) {
    const std::optional<QJsonObject> object = parseObject(line, problem);
    if (!object)
        return std::nullopt;
    QString type;
    if (!readType(*object, &type, problem))
        return std::nullopt;
    if (type == QLatin1String("convert")) {
        ConvertSite convert;
        // The second reader runs only when the first succeeds, so with both fields bad the reason
        // given is the slot's.
        if (!readSlot(*object, &convert.slot, problem) ||
            !readName(*object, &convert.name, problem))
            return std::nullopt;
        return convert;
    }
    if (type == QLatin1String("run")) {
        const QJsonValue on = object->value(OnKey);
        if (on.isUndefined()) {
            failWith(problem, QStringLiteral("no \"on\""));
            return std::nullopt;
        }
        if (!on.isBool()) {
            failWith(problem, QStringLiteral("\"on\" is not true or false"));
            return std::nullopt;
        }
        return SetRunning{on.toBool()};
    }
    if (type == QLatin1String("reload"))
        return ReloadSettings{};
    // The type is the sender's own text and may be nearly as long as the line, hence shown().
    failWith(problem, QStringLiteral("unknown type \"%1\"").arg(shown(type)));
    return std::nullopt;
}

QByteArray encodeUpdate(const QJsonObject& update) {
    return compact(update);
}

std::optional<QJsonObject> decodeUpdate(QByteArrayView line, QString* problem) {
    std::optional<QJsonObject> object = parseObject(line, problem);
    if (!object)
        return std::nullopt;
    // Read only to prove that it is there and a string; the value is dropped, and the caller finds
    // it again in the object.
    QString type;
    if (!readType(*object, &type, problem))
        return std::nullopt;
    return object;
}

} // namespace pq::remote
