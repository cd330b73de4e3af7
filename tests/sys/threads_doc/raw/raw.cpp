// A lock the checks never see.
static pthread_mutex_t hidden = PTHREAD_MUTEX_INITIALIZER;
