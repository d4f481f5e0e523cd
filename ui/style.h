#pragma once

#include <QString>

namespace pq {

// Selects one of the visual styles the program carries, by name, for the whole
// application. False when no style has that name.
bool selectStyle(const QString& name);

} // namespace pq
