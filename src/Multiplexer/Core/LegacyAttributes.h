#pragma once

#include <torvik/cryptoki.h>

#include <span>
#include <vector>

/// Emulation of the attributes that tokens of an older Cryptoki version lack. A rewritten template
/// shares its values with the original. Running out of memory is answered CKR_HOST_MEMORY.
namespace torvik {

using Attributes = std::span<CK_ATTRIBUTE>;

/// A null template has no attributes, whatever its count.
inline Attributes attributesOf(CK_ATTRIBUTE* pTemplate, CK_ULONG count)
{
    return pTemplate != nullptr ? Attributes(pTemplate, count) : Attributes();
}

/// The value of the first CKA_CLASS; kNone when there is none or it is malformed.
CK_OBJECT_CLASS classNamedBy(Attributes attributes);

/// Whether a token of that version lacks one of the attributes, for any class of object.
bool NeedLegacyTemplate(CK_VERSION version, Attributes attributes);

/// The template for making or changing an object, without the attributes that the token lacks for
/// its class. A value that cannot be emulated is refused. With the class kNone nothing is dropped.
CK_RV MakeLegacySetTemplate(CK_VERSION version, CK_OBJECT_CLASS objectClass, Attributes attributes,
                            std::vector<CK_ATTRIBUTE>& rewritten);

/// Whether the token lacks the attribute for objects of that class.
bool isEmulated(CK_VERSION version, CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type);

/// Answers an emulated attribute with its default, by the size rules of C_GetAttributeValue.
CK_RV GetDefaultAttribute(CK_ATTRIBUTE& attribute);

/// The template for a search, without the emulated attributes that ask for their default, and the
/// filter that tells which classes of object can then really match.
CK_RV makeLegacySearchTemplate(CK_VERSION version, Attributes attributes,
                               std::vector<CK_ATTRIBUTE>& rewritten, CK_ULONG& filter);

/// Such a filter is never 0, and an object whose class is kNone passes it.
bool passesClassFilter(CK_ULONG filter, CK_OBJECT_CLASS objectClass);

} // namespace torvik
