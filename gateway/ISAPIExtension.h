// One loaded ISAPI extension library. Its behaviour comes with the gateway;
// for now every member answers E_NOTIMPL.
#pragma once

#include "rynplat/comobj.h"
#include "rynwebserver_i.h"

class CISAPIExtension : public ryn::ObjectRoot<>,
                        public ryn::DispatchImpl<CISAPIExtension, IISAPIExtensionNotImpl>,
                        public ryn::SupportErrorInfoImpl<&IID_IISAPIExtension> {
 public:
  using Interfaces = ryn::InterfaceList<ryn::Dual<IISAPIExtension, &IID_IISAPIExtension>,
                                        ryn::Entry<ISupportErrorInfo, &IID_ISupportErrorInfo>>;
};
