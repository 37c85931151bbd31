// The server object: defaults through the vtable and by name, the put rules,
// the certificate property, Tag ownership, the cipher list, the process-wide
// values and the users collection of a stopped server.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <functional>
#include <string>

#include "common/BstrString.h"
#include "rynplat/com.h"
#include "rynplat/winsock.h"
#include "server/WebUsers.h"
#include "server/rynWebServerCom.h"
#include "transport/TlsMethods.h"

// Builds servers through the class factory and checks what a host can observe on them without the
// server ever listening. Values are read both through the vtable and by name through IDispatch,
// then compared as UTF-16 text, so one table of expected strings serves both paths. The tests also
// check which objects and references survive their server. Language and the instance count are
// shared by the whole process, so a test that touches them has to mind every server still alive.
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

namespace {

// Goes straight to the exported entry point, so the class need not be registered. CreateInstance
// hands over one reference and Attach adopts it without adding another; the server therefore goes
// away when the last ComPtr to it does, which the instance count and Tag tests rely on.
ryn::ComPtr<IrynWebServerCom> MakeServer() {
  IClassFactory* factory = nullptr;
  EXPECT_EQ(DllGetClassObject(CLSID_rynWebServerCom, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IrynWebServerCom* itf = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IrynWebServerCom, reinterpret_cast<void**>(&itf)), S_OK);
  factory->Release();
  return ryn::ComPtr<IrynWebServerCom>::Attach(itf);
}

// Takes the length from the BSTR itself, so an embedded NUL and what follows it stay visible in a
// comparison. A null BSTR reads as the empty text.
std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// A property read by name through IDispatch, as text.
std::u16string GetByName(IDispatch* d, const char16_t* name) {
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << std::string(name, name + 1);
  // A plain property get passes neither positional nor named arguments.
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
  VARIANT text;
  VariantInit(&text);
  // Converting to text lets numbers, flags and strings share one comparison: a long 80 becomes
  // "80", and a true VT_BOOL becomes "-1" because VARIANT_TRUE is -1.
  EXPECT_EQ(VariantChangeType(&text, &result, 0, VT_BSTR), S_OK);
  // The characters are copied here because the next call frees the BSTR.
  std::u16string out = Text(text.bstrVal);
  VariantClear(&text);
  VariantClear(&result);
  return out;
}

// Widens through the same string class the tests pass to the server. The temporary BSTR is gone on
// return, only the copy remains.
std::u16string Wide(const char* s) {
  CBstrString b(s);
  return Text(b);
}

// Each property is read by name and, where the table has a getter, through the vtable too, so a
// wrong dispatch id or a wrong vtable slot shows up as a mismatch. The host name and address are
// taken from the running machine, not fixed.
TEST(ServerObject, DefaultsThroughVtableAndByName) {
  auto server = MakeServer();
  char hostname[1024] = {};
  ASSERT_EQ(ws::gethostname(hostname, sizeof hostname), 0);
  std::string myIP;
  // When the host name does not resolve, myIP stays empty and the server is expected to report an
  // empty MyIP as well.
  if (hostent* host = ws::gethostbyname(hostname)) {
    in_addr a;
    // The address list holds raw char pointers, so the first IPv4 address is copied into an
    // in_addr instead of being read through a cast.
    memcpy(&a, host->h_addr_list[0], sizeof a);
    myIP = ws::inet_ntoa(a);
  }

  using Get = std::function<std::u16string(IrynWebServerCom*)>;
  struct Case {
    const char16_t* name;
    std::u16string expected;
    Get vtable;  // the same property through the vtable; none for the flags (below)
  };
  // Wraps a BSTR getter given as a member pointer, so a table row needs only the method's name.
  auto text = [](HRESULT (STDMETHODCALLTYPE IrynWebServerCom::*m)(BSTR*)) -> Get {
    return [m](IrynWebServerCom* s) {
      CBstrString b;
      EXPECT_EQ((s->*m)(b.Receive()), S_OK);
      return Text(b);
    };
  };
  // Wraps a numeric getter: the lambda widens the SHORT, LONG or enum to long, and the decimal
  // digits are compared, so a Timeout of 120 becomes "120".
  auto value = [](auto getter) -> Get {
    return [getter](IrynWebServerCom* s) { return Wide(std::to_string(getter(s)).c_str()); };
  };
  // The flags are VARIANT_BOOL and read "-1" or "0" by name. They carry no getter here; two of
  // them are checked through the vtable after the loop.
  const Case cases[] = {
      {u"Port", u"80", value([](IrynWebServerCom* s) { LONG v; s->get_Port(&v); return long(v); })},
      {u"Timeout", u"120", value([](IrynWebServerCom* s) { SHORT v; s->get_Timeout(&v); return long(v); })},
      {u"SessionTimeout", u"600", value([](IrynWebServerCom* s) { SHORT v; s->get_SessionTimeout(&v); return long(v); })},
      {u"Compression", u"-1", nullptr},
      {u"AllowBrowsing", u"0", nullptr},
      {u"UseIPv6", u"0", nullptr},
      {u"Activated", u"0", nullptr},
      {u"Secure", u"0", value([](IrynWebServerCom* s) { SecureProtocols v; s->get_Secure(&v); return long(v); })},
      {u"Threads", u"0", value([](IrynWebServerCom* s) { ThreadTypes v; s->get_Threads(&v); return long(v); })},
      {u"Authentication", u"0", value([](IrynWebServerCom* s) { WebAuthentications v; s->get_Authentication(&v); return long(v); })},
      {u"AuthenticationType", u"0", value([](IrynWebServerCom* s) { WebAuthenticationTypes v; s->get_AuthenticationType(&v); return long(v); })},
      {u"Encryption", u"0", value([](IrynWebServerCom* s) { EncryptionsEnum v; s->get_Encryption(&v); return long(v); })},
      {u"Language", u"1033", value([](IrynWebServerCom* s) { LanguageEnum v; s->get_Language(&v); return long(v); })},
      {u"Version", u"1.6.4.346", text(&IrynWebServerCom::get_Version)},
      {u"ServerName", u"Tarvolex! rynWebServer, version 1.6.4.346", text(&IrynWebServerCom::get_ServerName)},
      {u"DocumentRoot", u"", text(&IrynWebServerCom::get_DocumentRoot)},
      {u"DebugFile", u"", text(&IrynWebServerCom::get_DebugFile)},
      {u"BindIP", u"", text(&IrynWebServerCom::get_BindIP)},
      {u"LocalCertBag", u"", text(&IrynWebServerCom::get_LocalCertBag)},
      {u"MyHostname", Wide(hostname), text(&IrynWebServerCom::get_MyHostname)},
      {u"MyIP", Wide(myIP.c_str()), text(&IrynWebServerCom::get_MyIP)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetByName(server.Get(), c.name), c.expected) << std::string(c.name, c.name + 3);
    // An empty std::function converts to false, which skips the rows without a getter.
    if (c.vtable) EXPECT_EQ(c.vtable(server.Get()), c.expected) << std::string(c.name, c.name + 3);
  }
  VARIANT_BOOL flag = 0;
  server->get_Compression(&flag);
  EXPECT_EQ(flag, VARIANT_TRUE);
  server->get_Activated(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);
  // A get without a place for its result does nothing.
  EXPECT_EQ(server->get_Port(nullptr), S_OK);
  EXPECT_EQ(server->get_ServerName(nullptr), S_OK);
}

TEST(ServerObject, PutRules) {
  auto server = MakeServer();
  // Booleans store 1 or 0 whatever non-zero value comes.
  server->put_Compression(5);
  VARIANT_BOOL flag = 0;
  server->get_Compression(&flag);
  EXPECT_EQ(flag, VARIANT_TRUE);
  server->put_Compression(0);
  server->get_Compression(&flag);
  EXPECT_EQ(flag, VARIANT_FALSE);

  // Secure sets the port: 443 for any protocol (also an unknown one), 80 for none.
  struct {
    // Kept as plain LONG so that 99, which is no named protocol, can stand in the table beside the
    // enum values.
    LONG secure, port;
  } const secureCases[] = {{ProtTLS12, 443}, {99, 443}, {ProtNoSSL, 80}};
  for (auto c : secureCases) {
    // The order of the rows matters: the last one has to bring the port back from 443 to 80.
    server->put_Secure(static_cast<SecureProtocols>(c.secure));
    LONG port = 0;
    SecureProtocols secure{};
    server->get_Port(&port);
    server->get_Secure(&secure);
    EXPECT_EQ(port, c.port);
    // Even the unknown value 99 is stored and read back unchanged.
    EXPECT_EQ(secure, c.secure);
  }
  // This put moves the port to 443 first, so 8443 can only come from the put_Port that follows. In
  // the reverse order the chosen port would be overwritten.
  server->put_Secure(ProtTLS1);
  server->put_Port(8443);  // a port set afterwards stays
  LONG port = 0;
  server->get_Port(&port);
  EXPECT_EQ(port, 8443);

  // Texts: a copy up to the first NUL; NULL stores the empty text.
  const OLECHAR withNul[] = {u'a', u'b', 0, u'c'};
  // The explicit length of 4 carries the NUL and the 'c' into the BSTR. Since Text keeps embedded
  // NULs, the result "ab" shows that the server itself cut the text.
  CBstrString root(withNul, 4);
  server->put_DocumentRoot(root);
  CBstrString out;
  server->get_DocumentRoot(out.Receive());
  EXPECT_EQ(Text(out), u"ab");
  server->put_DocumentRoot(nullptr);
  server->get_DocumentRoot(out.Receive());
  EXPECT_EQ(Text(out), u"");

  // Version and ServerName keep their values.
  CBstrString other("other");
  // The put reports success although the value is discarded, so a host that assigns these
  // properties gets no error.
  EXPECT_EQ(server->put_Version(other), S_OK);
  EXPECT_EQ(server->put_ServerName(other), S_OK);
  server->get_Version(out.Receive());
  EXPECT_EQ(Text(out), u"1.6.4.346");
  server->get_ServerName(out.Receive());
  EXPECT_EQ(Text(out), u"Tarvolex! rynWebServer, version 1.6.4.346");
}

TEST(ServerObject, CertificatePutrefRefusesOtherObjects) {
  auto server = MakeServer();
  server->put_Secure(ProtTLS12);
  // 9443 differs from both 80 and 443, so a refused certificate that still touched Secure or Port
  // would be noticed below.
  server->put_Port(9443);
  IWebUsers* users = nullptr;
  ASSERT_EQ(server->get_Users(&users), S_OK);

  // An object without ICertificate: the query's failure, error 30004,
  // Secure and Port as they were, no certificate held.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(server->putref_Certificate(users), E_NOINTERFACE);
  IErrorInfo* info = nullptr;
  // GetErrorInfo returns S_FALSE when nothing is set. On S_OK it takes the object off the thread
  // and the caller owns the reference, hence the Release further down.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  ASSERT_NE(info, nullptr);
  CBstrString description;
  info->GetDescription(description.Receive());
  EXPECT_EQ(Text(description), u"Invalid object type. It should be ICertificate.");
  GUID guid{};
  info->GetGUID(&guid);
  EXPECT_TRUE(guid == CLSID_rynWebServerCom);
  info->Release();

  SecureProtocols secure{};
  LONG port = 0;
  server->get_Secure(&secure);
  server->get_Port(&port);
  EXPECT_EQ(secure, ProtTLS12);
  EXPECT_EQ(port, 9443);
  // Starts as a non-null dummy pointer, so the null seen below must have been written by the
  // getter.
  IDispatch* certificate = reinterpret_cast<IDispatch*>(1);
  EXPECT_EQ(server->get_Certificate(&certificate), S_OK);
  EXPECT_EQ(certificate, nullptr);

  // NULL clears and succeeds; put is the same as putref.
  EXPECT_EQ(server->putref_Certificate(nullptr), S_OK);
  EXPECT_EQ(server->put_Certificate(users), E_NOINTERFACE);
  server->get_Secure(&secure);
  EXPECT_EQ(secure, ProtTLS12);

  // Start then refuses to listen: "Please set your certificate."
  EXPECT_EQ(server->Start(), static_cast<HRESULT>(0x800A7533));
  VARIANT_BOOL activated = VARIANT_TRUE;
  server->get_Activated(&activated);
  EXPECT_EQ(activated, VARIANT_FALSE);
  users->Release();
}

// Counts its references, so a test sees exactly what the server keeps.
struct CountedObject : IUnknown {
  // Starts at 1 for the test's own reference. Release only counts and never deletes, because the
  // object lives on the stack.
  ULONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

// Follows the count through the Tag's life: 1 at the start, 2 after the put, 3 after the get, 2
// once the caller clears its copy, and 1 again when the server is destroyed at the end of the
// inner block.
TEST(ServerObject, TagKeepsItsOwnCopy) {
  CountedObject object;
  {
    auto server = MakeServer();
    // By reference: the value it refers to is stored, not the reference.
    LONG number = 7;
    VARIANT byRef;
    VariantInit(&byRef);
    byRef.vt = VT_BYREF | VT_I4;
    byRef.plVal = &number;
    ASSERT_EQ(server->put_Tag(byRef), S_OK);
    // Changing the source after the put tells a stored value from a stored pointer: the get must
    // still give 7.
    number = 8;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(server->get_Tag(&out), S_OK);
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, 7);

    VARIANT host;
    VariantInit(&host);
    // This VARIANT only borrows the object, without AddRef. It must not be cleared, or the count
    // would drop by one too many.
    host.vt = VT_UNKNOWN;
    host.punkVal = &object;
    ASSERT_EQ(server->put_Tag(host), S_OK);
    EXPECT_EQ(object.refs, 2u);
    ASSERT_EQ(server->get_Tag(&out), S_OK);  // the previous copy (a number) needs no clearing
    EXPECT_EQ(out.vt, VT_UNKNOWN);
    EXPECT_EQ(object.refs, 3u);
    VariantClear(&out);
  }
  EXPECT_EQ(object.refs, 1u);  // released once, with the server
}

// The list is made on the first read from the protocol set at that moment and then kept. Reading
// it before put_Secure therefore fixes the defaults for no protocol.
TEST(ServerObject, CipherListFilledOnceForTheCurrentProtocol) {
  auto server = MakeServer();
  CBstrString list;
  ASSERT_EQ(server->get_SSLCipherList(list.Receive()), S_OK);
  const std::string defaults = ryn::tls::DefaultCipherList(ProtNoSSL);
  ASSERT_FALSE(defaults.empty());
  EXPECT_EQ(Text(list), Wide(defaults.c_str()));
  EXPECT_NE(defaults.find(':'), std::string::npos);

  // Stored: a later protocol change leaves it; the empty text refills it.
  server->put_Secure(ProtTLS12);
  server->get_SSLCipherList(list.Receive());
  EXPECT_EQ(Text(list), Wide(defaults.c_str()));
  // Null stores the empty text, which makes the next read build the list again, now for TLS 1.2.
  server->put_SSLCipherList(nullptr);
  server->get_SSLCipherList(list.Receive());
  EXPECT_EQ(Text(list), Wide(ryn::tls::DefaultCipherList(ProtTLS12).c_str()));

  CBstrString mine("AES128-SHA");
  server->put_SSLCipherList(mine);
  server->get_SSLCipherList(list.Receive());
  EXPECT_EQ(Text(list), u"AES128-SHA");
}

TEST(ServerObject, TwoServersShareTheTlsLibraryAndTheLanguage) {
  // Counts are compared with this base, so servers alive elsewhere in the process do not disturb
  // the test.
  const LONG base = g_ServerInstanceCount;
  auto first = MakeServer();
  auto second = MakeServer();
  EXPECT_EQ(g_ServerInstanceCount, base + 2);

  // Set on one server and read on the other: the language is held once for the process.
  first->put_Language(lngGerman);
  LanguageEnum language{};
  second->get_Language(&language);
  EXPECT_EQ(language, lngGerman);

  // Destroys the first server while the second lives on; the shared TLS state must not go with it.
  first = nullptr;
  EXPECT_EQ(g_ServerInstanceCount, base + 1);
  // The second one still makes TLS contexts and lists ciphers.
  CBstrString list;
  ASSERT_EQ(second->get_SSLCipherList(list.Receive()), S_OK);
  EXPECT_FALSE(list.IsEmpty());
  SSL_CTX* ctx = ryn::tls::NewServerContext(ProtTLS12, nullptr);
  EXPECT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);

  // A new server resets the shared language to the user's default.
  auto third = MakeServer();
  second->get_Language(&language);
  // 0x409 is 1033, the default expected of Language in the defaults test. The German setting is
  // gone for the second server too, though only the third was created.
  EXPECT_EQ(language, 0x409);
  second = nullptr;
  third = nullptr;
  EXPECT_EQ(g_ServerInstanceCount, base);
  // And TLS works for a server made after all others went.
  auto later = MakeServer();
  ASSERT_EQ(later->get_SSLCipherList(list.Receive()), S_OK);
  EXPECT_FALSE(list.IsEmpty());
}

TEST(ServerObject, UsersOfAStoppedServer) {
  auto server = MakeServer();
  IWebUsers* users = nullptr;
  ASSERT_EQ(server->get_Users(&users), S_OK);
  IWebUsers* again = nullptr;
  server->get_Users(&again);
  // Both gets return the same collection, each with its own reference, so each pointer needs its
  // own Release.
  EXPECT_EQ(users, again);
  again->Release();
  SHORT count = -1;
  EXPECT_EQ(users->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  IWebUser* user = nullptr;
  // With a count of 0 even the first index is out of range.
  EXPECT_EQ(users->get_Item(0, &user), E_INVALIDARG);
  EXPECT_EQ(users->get_Item(-1, &user), E_INVALIDARG);
  IUnknown* enumerator = nullptr;
  ASSERT_EQ(users->get__NewEnum(&enumerator), S_OK);
  enumerator->Release();
  // The collection may outlive its server.
  server = nullptr;
  EXPECT_EQ(users->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  users->Release();
}

TEST(ServerObject, ExtensionCollectionMadeOnceAndKept) {
  auto server = MakeServer();
  IISAPIExtensions* first = nullptr;
  IISAPIExtensions* second = nullptr;
  ASSERT_EQ(server->get_ISAPI(&first), S_OK);
  ASSERT_EQ(server->get_ISAPI(&second), S_OK);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // Leaves the host with a single reference, the one used after the server has gone.
  second->Release();
  EXPECT_EQ(server->get_ISAPI(nullptr), S_OK);
  // The host's reference outlives the server's.
  server = nullptr;
  SHORT count = -1;
  EXPECT_EQ(first->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  first->Release();
}

TEST(ServerObject, InterfacesAndErrorInfoSupport) {
  auto server = MakeServer();
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(server->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
  IConnectionPoint* point = nullptr;
  EXPECT_EQ(container->FindConnectionPoint(DIID__IrynWebServerComEvents, &point), S_OK);
  if (point) point->Release();
  container->Release();
  ISupportErrorInfo* support = nullptr;
  ASSERT_EQ(server->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IrynWebServerCom), S_OK);
  // S_FALSE is a success code, so the answer has to be compared exactly; SUCCEEDED would accept it
  // as a yes.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IWebUsers), S_FALSE);
  support->Release();
}

}  // namespace
