/*
 * Supplies the registrar script of the class as one constant UTF-16 text, with %NAME%-style
 * placeholders that the registrar substitutes before it writes the registry entries.
 */
#include "resources/resources.h"

namespace kxls {

// Resource REGISTRY 101. Replacement names are filled in by the registrar.
std::u16string_view RegistrarScript() {
  // Lines end in \r\n and nest by tabs; the script registers a versioned and a version-independent
  // ProgID, both naming the CLSID, and a CLSID key with a free-threaded in-process server.
  return u"HKCR\r\n"
         u"{\r\n"
         u"\t%PROGID%.%VERSION% = s '%NAME% V%VERSION%.%SUBVERSION%'\r\n"
         u"\t{ CLSID = s '{%CLSID%}' }\r\n"
         u"\t%PROGID% = s '%NAME%'\r\n"
         u"\t{ CLSID = s '{%CLSID%}'  CurVer = s '%PROGID%.%VERSION%' }\r\n"
         u"\tNoRemove CLSID\r\n"
         u"\t{ ForceRemove {%CLSID%} = s '%NAME% V%VERSION%.%SUBVERSION%'\r\n"
         u"\t\t{ ProgID = s '%PROGID%.%VERSION%'  VersionIndependentProgID = s '%PROGID%'  "
         u"ForceRemove 'Programmable'  InprocServer32 = s '%MODULE%' { val ThreadingModel = s "
         u"'Free' }  'TypeLib' = s '{%TYPELIB%}' } }\r\n"
         u"}\r\n";
}

}  // namespace kxls
