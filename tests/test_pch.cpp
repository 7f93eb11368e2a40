// The precompiled header that every test program shares is built along with
// this otherwise empty source.
