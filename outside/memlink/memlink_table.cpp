// The field-definition tables of MemLink's two classes.
#include "outside/memlink/memlink.h"

#include "platform/com/com.h"

namespace memlink {

std::string tableText(int side) {
  const int32_t system = side == 0 ? kSystemA : kSystemB;
  const std::string id = std::to_string(system);
  const std::string name = side == 0 ? "MemLink A" : "MemLink B";
  const std::string clsid = platform::com::toString(side == 0 ? kClsidA : kClsidB);
  std::string t;
  auto line = [&t](const std::string& l) { t += l + "\r\n"; };
  line("TYPE=SYSTEM");
  line("COUNT=1");
  line("SYSTEM=" + id + ",1,0,\"" + name + "\",cvsdk,,2,1,1,,0," + id + ",0,0000000000,0X0,0,0,4");
  line("SYSTEMEX1=1,0X80");
  line("SYSTEMEX2=0,0,0,0,0," + clsid + ",");
  line("SYSTEMEX3=,,,,");
  line("SECTION=1,3,\"Contacts\",,0,,,0X22,0,,0");
  line("SECTION=2,6,\"Notes\",,0,,,0X22,0,,0");
  line("SECTION=3,0,\"Calendar\",,0,,,0X22,0,,0");
  line("SECTION=4,4,\"To Do\",,0,,,0X22,0,,0");
  line("TYPE=FIELDS");
  line("COUNT=4");
  line("LISTID=1");
  line("APP=" + id);
  line("SECID=1");
  line("SECTYPE=3");
  line("NAME=" + name + " Contacts");
  line("COUNT=16");
  line("FIELD=1,\"Last\",\"Last Name\",1,A,0,0,,,0X40020,0,21020");
  line("FIELD=2,\"First\",\"First Name\",1,A,0,0,,,0X40000,0,21035");
  line("FIELD=3,\"Company\",\"Company\",1,A,0,0,,,0X0,0,21000");
  line("FIELD=4,\"Email\",\"E-mail\",1,A,0,0,,,0X0,0,21720");
  line("FIELD=5,\"WorkPhone\",\"Work Phone\",1,P,0,0,,,0X0,0,21500");
  line("FIELD=6,\"Mobile\",\"Mobile Phone\",1,P,0,0,,,0X0,0,21540");
  line("FIELD=7,\"Street\",\"Street\",1,A,0,31,,,0X2080,0,22000");
  line("FIELD=8,\"Street\",\"Street - line 1\",2,A,0,31,,,0X0,0,22010");
  line("FIELD=9,\"Street\",\"Street - line 2\",3,A,0,0,,,0X0,0,22020");
  line("FIELD=10,\"City\",\"City\",1,A,0,0,,,0X0,0,22080");
  line("FIELD=11,\"Birthday\",\"Birthday\",1,D,0,0,,,0X0,0,21460");
  line("FIELD=12,\"Private\",\"Private\",1,B,0,0,,,0X0,0,21270");
  line("FIELD=13,\"Notes\",\"Notes\",1,A,0,0,,,0X0,0,21250");
  line("FIELD=14,\"Custom\",\"Custom\",1,A,0,0,,,0X0,0,17000");
  line("FIELD=15,\"_UniqueID\",\"_UniqueID\",1,A,0,0,,,0X1200000,0,21100");
  line("FIELD=16,\"_RecordID\",\"_RecordID\",1,A,0,0,,,0X1200000,0,21110");
  line("LISTID=2");
  line("APP=" + id);
  line("SECID=2");
  line("SECTYPE=6");
  line("NAME=" + name + " Notes");
  line("COUNT=3");
  line("FIELD=1,\"Title\",\"Title\",1,A,0,0,,,0X0,0,24040");
  line("FIELD=2,\"Body\",\"Note\",1,A,0,0,,,0X20420A0,0,24030");
  line("FIELD=3,\"_UniqueID\",\"_UniqueID\",1,A,0,0,,,0X1200000,0,24000");
  line("LISTID=3");
  line("APP=" + id);
  line("SECID=3");
  line("SECTYPE=0");
  line("NAME=" + name + " Calendar");
  line("COUNT=7");
  line("FIELD=1,\"StartDate\",\"Start Date\",1,D,0,0,,,0X0,0,17020");
  line("FIELD=2,\"StartTime\",\"Start Time\",1,T,0,0,,,0X0,0,17030");
  line("FIELD=3,\"EndDate\",\"End Date\",1,D,0,0,,,0X0,0,17040");
  line("FIELD=4,\"EndTime\",\"End Time\",1,T,0,0,,,0X0,0,17050");
  line("FIELD=5,\"Subject\",\"Subject\",1,A,0,0,,,0X0,0,17230");
  line("FIELD=6,\"Notes\",\"Notes\",1,A,0,0,,,0X0,0,17260");
  line("FIELD=7,\"_UniqueID\",\"_UniqueID\",1,A,0,0,,,0X1200000,0,17100");
  line("LISTID=4");
  line("APP=" + id);
  line("SECID=4");
  line("SECTYPE=4");
  line("NAME=" + name + " To Do");
  line("COUNT=7");
  line("FIELD=1,\"Title\",\"Title\",1,A,0,0,,,0X0,0,19200");
  line("FIELD=2,\"Notes\",\"Notes\",1,A,0,0,,,0X0,0,19230");
  line("FIELD=3,\"DueDate\",\"Due Date\",1,D,0,0,,,0X0,0,19020");
  line("FIELD=4,\"Completed\",\"Completed\",1,B,0,0,,,0X0,0,19070");
  line("FIELD=5,\"Priority\",\"Priority\",1,N,0,0,,,0X0,0,19240");
  line("FIELD=6,\"Private\",\"Private\",1,B,0,0,,,0X0,0,19340");
  line("FIELD=7,\"_UniqueID\",\"_UniqueID\",1,A,0,0,,,0X1200000,0,19120");
  line("TYPE=MAPS");
  line("COUNT=0");
  line("TYPE=CHARMAP");
  line("COUNT=0");
  line("TYPE=TABLE");
  line("MAINSYSTEM=0");
  line("MAINCLASS=0");
  line("PRODUCTID=0");
  line("BUNDLEDFLAG=0");
  line("ENABLEDPRODUCTS=1,0X80L");
  t += std::string(2, '\0');
  return t;
}

}  // namespace memlink
