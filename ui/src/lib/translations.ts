// The page's two language tables. Both hold the same keys; "en" is also the fallback of
// every lookup, so it must stay complete.

export type TranslationTree = { [name: string]: string | TranslationTree };

export const translations = {
  en: {
    app: {
      meta: {
        title: 'Quorvix Proxy',
        language_label: 'Language',
        language_option: { fr: 'FR', en: 'EN' }
      },
      proxy: {
        subtitle: 'To connect your robot to Quorvix, enable the proxy.',
        status: {
          enabled: 'The proxy is enabled',
          disabled: 'The proxy is disabled'
        },
        controls: {
          enabled: 'Enabled',
          disabled: 'Disabled',
          group_label: 'Proxy state'
        },
        ip: 'Robot IP: {{ip}}',
        server: {
          title: 'Local server could not start',
          port_in_use:
            'Port {{port}} is already in use. Stop the other program using it, then try again.',
          generic_error:
            'An error occurred while starting the local proxy server. You can try again.',
          retry: 'Retry',
          retrying: 'Retrying...'
        },
        close_modal: {
          close_label: 'Close',
          warning: 'Closing Quorvix Proxy will disconnect Quorvix from the robot.',
          question: 'Close Quorvix Proxy?',
          cancel: 'Cancel',
          confirm: 'Confirm',
          confirming: 'Closing...'
        },
        version_label: 'Application version {{version}}'
      },
      errors: {
        internal:
          'Please verify your wifi connection and stability. Velkor failed to connect to Quorvix. (code: {{code}})'
      }
    }
  },
  fr: {
    app: {
      meta: {
        title: 'Quorvix Proxy',
        language_label: 'Langue',
        language_option: { fr: 'FR', en: 'EN' }
      },
      proxy: {
        subtitle: 'Pour connecter votre robot à Quorvix, activer le proxy.',
        status: {
          enabled: 'Le proxy est activé',
          disabled: 'Le proxy est désactivé'
        },
        controls: {
          enabled: 'Activé',
          disabled: 'Désactivé',
          group_label: 'Etat du proxy'
        },
        ip: 'IP robot: {{ip}}',
        server: {
          title: "Le serveur local n'a pas pu démarrer",
          port_in_use:
            "Le port {{port}} est déjà utilisé. Arrêtez l'autre programme qui l'utilise, puis réessayez.",
          generic_error:
            'Une erreur est survenue au démarrage du serveur proxy local. Vous pouvez réessayer.',
          retry: 'Réessayer',
          retrying: 'Nouvel essai...'
        },
        close_modal: {
          close_label: 'Fermer',
          warning:
            'En fermant Quorvix Proxy vous perdrez la connexion entre Quorvix et le robot.',
          question: 'Fermer Quorvix Proxy ?',
          cancel: 'Annuler',
          confirm: 'Confirmer',
          confirming: 'Fermeture...'
        },
        version_label: "Version de l'application {{version}}"
      },
      errors: {
        internal:
          "Veuillez vérifier votre connexion wifi et sa stabilité. Velkor n'a pas réussi à se connecter à Quorvix. (code : {{code}})"
      }
    }
  }
} satisfies Record<string, TranslationTree>;
