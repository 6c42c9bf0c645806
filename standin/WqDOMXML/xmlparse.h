// Builds a document tree from XML text with a parser of its own that checks
// well-formedness and survives any input: nothing in it recurses or trusts a
// length the document states.
// The encoding comes from a byte-order mark or the declaration (UTF-8 when
// neither names one; UTF-16, GBK, GB18030 and a few single-byte code pages are
// known). Document type declarations are refused, so no entity can expand
// beyond the predefined ones and character references. Malformed, truncated
// or undecodable input gives null.
#pragma once

#include <memory>
#include <string>

#include "xmldom.h"

std::unique_ptr<XmlNode> ParseXmlBytes(const std::string& bytes);
// Text already decoded; an encoding named in its declaration is ignored.
std::unique_ptr<XmlNode> ParseXmlText(const std::wstring& text);
