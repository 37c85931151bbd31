// The component's class table: the 13 classes in their fixed order, with
// their registration data. Each class's own source file fills its creator
// slot with RYN_OBJECT_ENTRY(row, Class).

#include "frame/ClassTable.h"

#include "frame/Module.h"
#include "rynwebserver_i.h"

namespace {

using ryn::ObjectSlot;
using ryn::ThreadingModel;

const ryn::ClassEntry kClasses[] = {
    {&CLSID_rynWebServerCom, ObjectSlot(kRowServer), "Tarvolex.rynWebServerCom.1", "Tarvolex.rynWebServerCom",
     "rynWebServerCom Class", ThreadingModel::Apartment, true, true, &LIBID_RYNWEBSERVERCOMLib},
    {&CLSID_WebHeader, ObjectSlot(kRowWebHeader), "Tarvolex.WebHeader.1", "Tarvolex.WebHeader", "WebHeader Class",
     ThreadingModel::Both, false, false, nullptr},
    {&CLSID_WebHeaders, ObjectSlot(kRowWebHeaders), "Tarvolex.WebHeaders.1", "Tarvolex.WebHeaders",
     "WebHeaders Class", ThreadingModel::Both, false, false, nullptr},
    {&CLSID_WebRequest, ObjectSlot(kRowWebRequest), "Tarvolex.WebRequest.1", "Tarvolex.WebRequest",
     "WebRequest Class", ThreadingModel::Both, false, false, nullptr},
    {&CLSID_WebResponse, ObjectSlot(kRowWebResponse), "Tarvolex.WebResponse.1", "Tarvolex.WebResponse",
     "WebResponse Class", ThreadingModel::Both, false, false, nullptr},
    {&CLSID_WebUser, ObjectSlot(kRowWebUser), "Tarvolex.WebUser.1", "Tarvolex.WebUser", "WebUser Class",
     ThreadingModel::Both, false, false, nullptr},
    {&CLSID_WebUsers, ObjectSlot(kRowWebUsers), "Tarvolex.WebUsers.1", "Tarvolex.WebUsers", "WebUsers Class",
     ThreadingModel::Both, false, false, nullptr},
    {&CLSID_WebRequestUploads, ObjectSlot(kRowWebRequestUploads), "Tarvolex.WebRequestUploads.1",
     "Tarvolex.WebRequestUploads", "WebRequestUploads Class", ThreadingModel::Both, false, false, nullptr},
    {&CLSID_WebRequestUploadPart, ObjectSlot(kRowWebRequestUploadPart), "Tarvolex.WebRequestUploadPart.1",
     "Tarvolex.WebRequestUploadPart", "WebRequestUploadPart Class", ThreadingModel::Both, false, false, nullptr},
    {&CLSID_WebSession, ObjectSlot(kRowWebSession), "Tarvolex.WebSession.1", "Tarvolex.WebSession",
     "WebSession Class", ThreadingModel::Both, false, false, nullptr},
    {&CLSID_WebSessions, ObjectSlot(kRowWebSessions), "Tarvolex.WebSessions.1", "Tarvolex.WebSessions",
     "WebSessions Class", ThreadingModel::Both, false, false, nullptr},
    {&CLSID_ISAPIExtension, ObjectSlot(kRowISAPIExtension), "Tarvolex.ISAPIExtension.2", "Tarvolex.ISAPIExtension",
     "ISAPIExtension Class", ThreadingModel::Both, false, false, nullptr},
    {&CLSID_ISAPIExtensions, ObjectSlot(kRowISAPIExtensions), "Tarvolex.ISAPIExtensions.2",
     "Tarvolex.ISAPIExtensions", "ISAPIExtensions Class", ThreadingModel::Both, false, false, nullptr},
};
static_assert(sizeof(kClasses) / sizeof(kClasses[0]) == kClassCount);

const ryn::TypeLibInterface kInterfaces[] = {
    {&IID_IrynWebServerCom, "IrynWebServerCom"},
    {&DIID__IrynWebServerComEvents, "_IrynWebServerComEvents"},
    {&IID_IrynWebNotify, "IrynWebNotify"},
    {&IID_IWebHeader, "IWebHeader"},
    {&IID_IWebHeaders, "IWebHeaders"},
    {&IID_IWebRequest, "IWebRequest"},
    {&IID_IWebResponse, "IWebResponse"},
    {&IID_IWebUser, "IWebUser"},
    {&IID_IWebUsers, "IWebUsers"},
    {&IID_IWebRequestUploads, "IWebRequestUploads"},
    {&IID_IWebRequestUploadPart, "IWebRequestUploadPart"},
    {&IID_IWebSession, "IWebSession"},
    {&IID_IWebSessions, "IWebSessions"},
    {&IID_IISAPIExtension, "IISAPIExtension"},
    {&IID_IISAPIExtensions, "IISAPIExtensions"},
};

}  // namespace

ryn::ClassTable& ComponentClassTable() {
  // Made on first use and kept to the end of the process, so a factory is
  // never destroyed under a late caller.
  static ryn::ClassTable* table = new ryn::ClassTable(kClasses, kClassCount, &ryn::GetModule());
  return *table;
}

HRESULT RegisterComponentTypeLib(const char* path) {
  return ryn::RegisterTypeLibInfo(TYPELIB_RYNWEBSERVERCOMLib, kInterfaces, sizeof(kInterfaces) / sizeof(kInterfaces[0]),
                                  path);
}

HRESULT UnregisterComponentTypeLib() {
  return ryn::UnregisterTypeLibInfo(TYPELIB_RYNWEBSERVERCOMLib, kInterfaces,
                                    sizeof(kInterfaces) / sizeof(kInterfaces[0]));
}
