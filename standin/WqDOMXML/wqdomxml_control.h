// Controls of the stand-in WqDOMXML.dll for the other stand-ins, tests and the
// demo host. The module never uses them.
//
// A session is a writable document: its id is a document handle and the ids of
// its elements are node handles, so AddNode and SetNodeAttribute* build it and
// every reading function reads it back.
//
//   uint32_t root = 0;
//   uint32_t session = StandinXml_CreateSession(L"urlmsg", &root);
//   SetNodeAttribute(session, root, L"url", L"a.com");
//   wchar_t line[256];
//   StandinXml_SerializeSession(session, line, 256);   // <urlmsg url="a.com"/>
//   StandinXml_CloseSession(session);
#pragma once

#include <stdint.h>

#ifdef WQDOMXML_BUILD
#define WQDOMXML_API extern "C" __declspec(dllexport)
#else
#define WQDOMXML_API extern "C" __declspec(dllimport)
#endif

// A new session whose root element is named rootName; *rootObjectId (when not
// null) receives the root's element id. 0 when rootName is not an XML name.
WQDOMXML_API uint32_t StandinXml_CreateSession(const wchar_t* rootName, uint32_t* rootObjectId);
// Writes the session's (or any open document's) root element as one line of
// XML, e.g. <urlmsg a="1" b="x"><item c="2"/></urlmsg>, NUL-terminated, when
// capacity exceeds its length. Returns the length in characters without the
// NUL (a buffer of result + 1 characters is large enough), or -1 for an
// unknown session.
WQDOMXML_API int32_t StandinXml_SerializeSession(uint32_t sessionId, wchar_t* buffer,
                                                 uint32_t capacity);
// Releases the session and every handle into it.
WQDOMXML_API void StandinXml_CloseSession(uint32_t sessionId);

// A document from text already in memory, as LoadXmlFile makes one from a file;
// an encoding named in its declaration is ignored. 0 when malformed. Close it
// with CloseXmlDoc.
WQDOMXML_API uint32_t StandinXml_LoadXmlString(const wchar_t* xml);
// Documents and sessions open now.
WQDOMXML_API uint32_t StandinXml_OpenDocumentCount(void);
// Makes the occurrence-th call from now (1 = the next) of the named reading
// function ("GotoNode", "WalkNodes", "WalkToNode", "GetNodeText",
// "GetNodeAttribute", "GetNodeAttributeDWORD", "GetNodeAttributeBOOL",
// "LoadXmlFile") report failure, once; occurrence 0 cancels it.
WQDOMXML_API void StandinXml_FailCall(const char* functionName, uint32_t occurrence);
