/* Client of the lab's inventory database. */
#ifndef ZV_DATABASE_H
#define ZV_DATABASE_H

#ifdef __cplusplus
extern "C" {
#endif

/* A record is an array of texts, any of them null; release it with
   database_result_free. A SIM record has entries 0 to 5, an interface
   record entries 0 to 3. */
char** database_sel_sim(int router, int position);
char** database_sel_interface(int router, int type);
void database_result_free(char** record);

/* The router's product, to be released with free(), or null. */
char* database_sel_product(int router);

#ifdef __cplusplus
}
#endif

#endif
