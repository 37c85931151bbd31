// The server's collection of loaded ISAPI extensions. Its behaviour comes
// with the gateway; for now every member answers E_NOTIMPL.
#pragma once

#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

class CISAPIExtensions : public ryn::ObjectRoot<>,
                         public ryn::DispatchImpl<CISAPIExtensions, IISAPIExtensionsNotImpl>,
                         public ryn::SupportErrorInfoImpl<&IID_IISAPIExtensions> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IISAPIExtensions, &IID_IISAPIExtensions>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;
};
