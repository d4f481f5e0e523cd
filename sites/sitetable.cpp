#include "sitetable.h"

#include "platform/codepage.h"

#include <algorithm>
#include <cstring>

namespace pq {

InfoSet _Deviceinfo[MaxCount] = {};
qint32 _Selected_index = -1;

namespace {
constexpr qsizetype MaxTextUnits = 255;
constexpr qsizetype MaxFieldBytes = 255;
} // namespace

void resetSiteTableForTesting() {
    std::memset(static_cast<void*>(_Deviceinfo), 0, sizeof _Deviceinfo);
    _Selected_index = -1;
}

void TextToField(const QString& text, StringField& field) {
    // The unit limit comes first, then the byte limit: a double-byte text may lose the
    // trail byte of its last character, as the stored files always have.
    const QByteArray encoded =
        ansi::encode(QStringView(text).first(std::min(text.size(), MaxTextUnits)));
    const qsizetype kept = std::min(encoded.size(), MaxFieldBytes);
    field.bytes[0] = quint8(kept);
    if (kept > 0)
        std::memcpy(field.bytes + 1, encoded.constData(), size_t(kept));
}

QString FieldToText(const StringField& field) {
    return ansi::decode(
        QByteArrayView(reinterpret_cast<const char*>(field.bytes + 1), field.bytes[0]));
}

bool fieldHoldsExactly(const QString& text) {
    StringField field{};
    TextToField(text, field);
    return FieldToText(field) == text;
}

void CopyField(const StringField& from, StringField& to) {
    // memmove: a field may be copied onto itself.
    const quint8 len = from.bytes[0];
    std::memmove(to.bytes + 1, from.bytes + 1, len);
    to.bytes[0] = len;
}

void ClearField(StringField& field) {
    field.bytes[0] = 0;
}

} // namespace pq
