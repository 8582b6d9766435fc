// Normalisation of Xray client documents: every Xray-family profile that
// arrives as a JSON document (pasted, from an array or a subscription, from a
// transfer string, from the share-link converter or built from a WireGuard
// link) passes through clientDocument before it is stored.
#pragma once

#include <string_view>

#include "common/json.h"
#include "store.h"

namespace vardakit {

inline constexpr const char* kBadJson = "Некорректный JSON";
inline constexpr const char* kNoOutbounds = "В JSON отсутствуют outbounds";
inline constexpr const char* kUnsupportedSection = "Неподдерживаемая секция конфигурации Xray";
inline constexpr const char* kExtraListener = "Конфигурация содержит дополнительный сетевой слушатель";
inline constexpr const char* kLocalFiles = "Используйте встроенные в профиль сертификаты и ключи";
inline constexpr const char* kBadXrayParams = "Некорректные параметры Xray";
inline constexpr const char* kXrayRejected = "Ядро Xray отклонило параметры профиля";
// The generic message for an unusable link or document (same text as kBadLink in commands.h).
inline constexpr const char* kGenericLinkMessage = "Проверьте параметры ссылки VLESS XHTTP";

// Reduces one document to what a client engine may run, checks it with the
// Xray configuration checker and derives id ("own-" + digest of the canonical
// bytes), kind and name. Throws UserError with one of the messages above.
Item clientDocument(std::string_view bytes);
// The same for a document already decoded (anything but an object gives kBadJson).
Item clientDocumentValue(const common::Json& document);

}  // namespace vardakit
