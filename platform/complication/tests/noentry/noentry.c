/* A loadable library without the complication bundle entry. */
int noentry_answer(void) { return 42; }
