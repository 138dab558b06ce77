mod debian/ext-build/modules/vrn.so
mod debian/vrn.ini
