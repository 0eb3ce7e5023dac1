// A shared object that loads but exports no entry_point.
extern "C" int not_an_entry_point() { return 0; }
